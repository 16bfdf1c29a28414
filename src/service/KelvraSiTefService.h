#pragma once
// The service module: root of the process. It owns the configuration file, the TEF data module,
// the connection server while it runs and the print queue while the service runs, and it writes
// the daily service log. main.cpp plays the service control manager and calls the Service*
// handlers on the service thread.
//
//   TKelvraSiTefService service(programFolder, factories);
//   service.ServiceCreate();
//   if (service.ServiceStart()) service.ServiceExecute(waitForControlRequests);
//   service.ServiceDestroy();
//
// The parts built elsewhere come in through TServiceFactories, so the host runs (and is tested)
// with whatever parts exist: a missing factory leaves that part out.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/LogFunction.h"
#include "platform/ServiceLog.h"

// The connection server's thread as the host drives it.
class TServiceServerThread {
 public:
  virtual ~TServiceServerThread() = default;
  // Starts the thread; the thread activates the listener itself.
  virtual void Start() = 0;
  // Deactivates the TCP server and waits for the thread to end. May throw; must cope with a
  // thread whose Start failed.
  virtual void Stop() = 0;
};

// The print queue as the host drives it; destroying it ends its thread.
class TServicePrintQueue {
 public:
  virtual ~TServicePrintQueue() = default;
  virtual void Start() = 0;
};

// The TEF data module (TDmSitef) as the host owns it: created in ServiceCreate, freed in
// ServiceDestroy, kept across pause, continue and restart of the server.
class TServiceDataModule {
 public:
  virtual ~TServiceDataModule() = default;
};

class TKelvraSiTefService;

struct TServiceFactories {
  // Builds DmSitef in ServiceCreate, after the configuration file is open. May throw.
  std::function<std::unique_ptr<TServiceDataModule>(TKelvraSiTefService& service)> createDmSitef;
  // Builds a server thread (not yet started) for `port`. May throw.
  std::function<std::unique_ptr<TServiceServerThread>(TKelvraSiTefService& service, int port)> createServerThread;
  // Builds the print queue (not yet started). `onLog` is the queue's OnLog handler. May throw.
  std::function<std::unique_ptr<TServicePrintQueue>(TKelvraSiTefService& service, const std::string& sumatraPath,
                                                    const std::string& printerName, LogFunction onLog)>
      createPrintQueue;
};

class TKelvraSiTefService {
 public:
  static constexpr const char* kServiceName = "KelvraSiTefService";
  static constexpr const char* kDisplayName = "KelvraSiTefService";
  static constexpr const char* kTitle = "Kelvra TEF Server";
  static constexpr const char* kDescription = "Kelvra TEF Server - Mantenha este serviço iniciado.";
  static constexpr const char* kConfigFileName = "SvcKelvraSiTef.ini";
  // Stands in for SumatraPDF.exe in the program folder.
  static constexpr const char* kPdfPrinterName = "pdfprint";
  static constexpr int kDefaultPort = 443;

  // `programFolder` ends with '/'. `clock` times the service log lines.
  TKelvraSiTefService(std::string programFolder, TServiceFactories factories, TServiceLog::Clock clock = Now);
  // Runs ServiceDestroy when it has not run.
  ~TKelvraSiTefService();
  TKelvraSiTefService(const TKelvraSiTefService&) = delete;
  TKelvraSiTefService& operator=(const TKelvraSiTefService&) = delete;

  // Opens the configuration file and creates DmSitef. Throws when DmSitef cannot be created.
  void ServiceCreate();
  // Starts the server and the print queue; false (and the reason in the log) when the service
  // could not start.
  bool ServiceStart();
  // Frees the print queue, stops the server; false when the service did not stop.
  bool ServiceStop();
  bool ServicePause();     // always true
  bool ServiceContinue();  // always true
  // Calls `processRequests` with the 100 ms turn until it answers false (told to terminate).
  void ServiceExecute(const std::function<bool(std::chrono::milliseconds)>& processRequests);
  // Stops a remaining server, frees DmSitef and the configuration file.
  void ServiceDestroy();

  // Never throw: failures go to the log.
  void StartServer();
  void StopServer();
  // "sitef"/"server_port" as it is in the file now; 443 when missing, not a number, 0 or less,
  // or above the last TCP port.
  int ServerPort() const;

  bool GravaLog(const std::string& pStr);
  // Every log line also goes, without its time stamp, to `fd` (the journal's stream). Call before
  // ServiceCreate.
  void MirrorLogTo(int fd) { fLog.MirrorTo(fd); }
  bool LogMirrored() const { return fLog.Mirrored(); }
  void PrintQueueLog(const std::string& AMessage);
  // GravaLog for the subsystems; valid while this object lives.
  LogFunction LogFunc();

  const std::string& ProgramFolder() const { return fProgramFolder; }
  // Valid between ServiceCreate and ServiceDestroy.
  IniFile& IniConfig() const { return *iniConfig; }
  TServiceDataModule* DmSitef() const { return FDmSitef.get(); }
  bool ServerRunning() const { return FServerThread != nullptr; }
  bool PrintQueueRunning() const { return FPrintQueue != nullptr; }

 private:
  std::string fProgramFolder;
  TServiceFactories fFactories;
  TServiceLog fLog;
  bool fCreated = false;

  std::unique_ptr<TServiceServerThread> FServerThread;
  std::unique_ptr<IniFile> iniConfig;
  std::unique_ptr<TServicePrintQueue> FPrintQueue;
  std::unique_ptr<TServiceDataModule> FDmSitef;
};
