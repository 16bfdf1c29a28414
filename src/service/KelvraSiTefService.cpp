/*
 * Runs the service lifecycle. ServiceCreate opens the INI and builds the data module. ServiceStart
 * brings up the server and the print queue, pause and continue stop and rebuild only the server,
 * and ServiceStop and ServiceDestroy release the parts in reverse. Each part comes from an
 * optional factory, and a missing factory is skipped. Errors from the parts become log lines or a
 * false result, except in ServiceCreate, where they propagate to the caller.
 */
#include "service/KelvraSiTefService.h"

#include <exception>
#include <utility>

namespace {

// Turns any captured exception into log text: what() for std::exception types, a fixed Portuguese
// text for anything else.
std::string MessageOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "erro desconhecido";
  }
}

}  // namespace

TKelvraSiTefService::TKelvraSiTefService(std::string programFolder, TServiceFactories factories,
                                         TServiceLog::Clock clock)
    : fProgramFolder(std::move(programFolder)),
      fFactories(std::move(factories)),
      fLog(fProgramFolder, kServiceName, std::move(clock)) {}

TKelvraSiTefService::~TKelvraSiTefService() {
  if (fCreated) ServiceDestroy();
}

void TKelvraSiTefService::ServiceCreate() {
  // The INI is opened before the data module factory runs, as the header promises that factory an
  // open configuration file; if createDmSitef throws, fCreated is already true, so the destructor
  // still runs ServiceDestroy.
  iniConfig = std::make_unique<IniFile>(fProgramFolder + kConfigFileName);
  fCreated = true;
  if (fFactories.createDmSitef) FDmSitef = fFactories.createDmSitef(*this);
  FServerThread.reset();
}

bool TKelvraSiTefService::ServiceStart() {
  try {
    StartServer();
    std::string printer = iniConfig->ReadString("sitef", "printer", "");
    if (fFactories.createPrintQueue) {
      auto queue = fFactories.createPrintQueue(*this, fProgramFolder + kPdfPrinterName, printer,
                                               [this](const std::string& m) {
                                                 PrintQueueLog(m);
                                                 return true;
                                               });
      // The queue is stored before Start is called, so a queue whose Start throws is still owned
      // and gets freed by ServiceStop or by the destructor.
      FPrintQueue = std::move(queue);
      FPrintQueue->Start();
    }
    GravaLog("O serviço foi inciado.");
    return true;
  } catch (...) {
    GravaLog("Erro ao iniciar serviço: " + MessageOf(std::current_exception()));
    return false;
  }
}

bool TKelvraSiTefService::ServiceStop() {
  // The field is cleared before the queue is freed so that nothing reaches a queue on its way out.
  std::unique_ptr<TServicePrintQueue> queue = std::move(FPrintQueue);
  try {
    queue.reset();
    StopServer();
    GravaLog("O serviço foi parado.");
    return true;
  } catch (...) {
    return false;
  }
}

bool TKelvraSiTefService::ServicePause() {
  StopServer();
  GravaLog("O serviço foi pausado.");
  return true;
}

bool TKelvraSiTefService::ServiceContinue() {
  StartServer();
  GravaLog("O serviço foi retomado.");
  return true;
}

void TKelvraSiTefService::ServiceExecute(const std::function<bool(std::chrono::milliseconds)>& processRequests) {
  while (processRequests(std::chrono::milliseconds(100))) {
  }
}

void TKelvraSiTefService::ServiceDestroy() {
  if (FServerThread) StopServer();
  FDmSitef.reset();
  iniConfig.reset();
  fCreated = false;
}

int TKelvraSiTefService::ServerPort() const {
  // For example, 8443 is used as is, while a missing entry (read as 0), -1 or 70000 all give
  // kDefaultPort, 443.
  int port = iniConfig->ReadInteger("sitef", "server_port", 0);
  // A port past 65535 would wrap to some other port when narrowed to 16 bits; the default is the
  // least surprising listener for a value that cannot be a port.
  return (port > 0 && port <= 65535) ? port : kDefaultPort;
}

void TKelvraSiTefService::StartServer() {
  GravaLog("Iniciando servidor socket.");
  try {
    int port = ServerPort();
    if (!fFactories.createServerThread) return;
    // The thread is stored before Start, so one whose Start throws is still held, and a later
    // StopServer calls Stop on it, which the interface requires to cope with a failed start.
    FServerThread = fFactories.createServerThread(*this, port);
    FServerThread->Start();
  } catch (...) {
    GravaLog(MessageOf(std::current_exception()));
  }
}

void TKelvraSiTefService::StopServer() {
  if (!FServerThread) return;
  try {
    FServerThread->Stop();
  } catch (...) {
    GravaLog("StopServer erro: " + MessageOf(std::current_exception()));
  }
  // Freed even when Stop threw, so ServerRunning turns false and the next StartServer builds a
  // fresh thread.
  FServerThread.reset();
}

bool TKelvraSiTefService::GravaLog(const std::string& pStr) { return fLog.Write(pStr); }

void TKelvraSiTefService::PrintQueueLog(const std::string& AMessage) { GravaLog("[Impressora] " + AMessage); }

LogFunction TKelvraSiTefService::LogFunc() {
  return [this](const std::string& line) { return GravaLog(line); };
}
