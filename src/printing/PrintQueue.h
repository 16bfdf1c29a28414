#pragma once
// Prints files one after another on a thread of its own, so that a print request never waits for
// the printer. A ".pdf" goes to the external PDF printer program (pdfprint, which takes
// SumatraPDF's command line); a ".gdi" is a layout document drawn by TGDIPrinter. Each file is
// deleted once printed. Every step and every failure goes to the OnLog callback only.
//
//   TPrintQueue queue(folder + "pdfprint", "recibo", [&](const std::string& m) { log(m); });
//   queue.Start();
//   queue.SetPrintSettings("noscale");
//   queue.AddToQueue(folder + "123_Temp.pdf");
//   // ~TPrintQueue finishes the file being printed and leaves the rest on disk
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using TOnPrintLog = std::function<void(const std::string& AMessage)>;

class TPrintQueue {
 public:
  // `ASumatraPath` is the full path of the PDF printer program. `AOnLog` may be empty.
  TPrintQueue(std::string ASumatraPath, std::string APrinterName, TOnPrintLog AOnLog = nullptr);
  // Finishes the file being printed, then ends the thread; queued files stay on disk.
  ~TPrintQueue();
  TPrintQueue(const TPrintQueue&) = delete;
  TPrintQueue& operator=(const TPrintQueue&) = delete;

  // Starts the thread; once only.
  void Start();
  // Any thread. A missing file is only logged.
  void AddToQueue(const std::string& AFile);

  // Set before Start.
  void SetOnLog(TOnPrintLog AOnLog) { FOnLog = std::move(AOnLog); }
  int CooldownMs() const { return FCooldownMs; }
  void SetCooldownMs(int v) { FCooldownMs = v; }
  std::string PrintSettings() const;
  void SetPrintSettings(const std::string& v);

  // Time limits of one run of the PDF printer (and of its end after the kill), and the pause
  // before a printed file is deleted; tests shorten them.
  void SetTimeLimits(std::chrono::milliseconds run, std::chrono::milliseconds afterKill,
                     std::chrono::milliseconds beforeDelete);
  // Files waiting, in order.
  std::vector<std::string> QueuedFiles() const;

 private:
  struct TRunResult {
    bool timedOut = false;
    int exitCode = 0;
  };

  void Execute();
  void Log(const std::string& AMessage) const;
  void PrintFile(const std::string& AFile);
  void PrintPdf(const std::string& AFile);
  void PrintGdi(const std::string& AFile);
  TRunResult RunProgram(const std::vector<std::string>& argv);
  void DeletePrinted(const std::string& AFile);
  void Signal();

  std::deque<std::string> FQueue;
  mutable std::mutex FCritical;  // guards FQueue, fEventSignalled and FPrintSettings
  std::condition_variable FEvent;
  bool fEventSignalled = false;  // the event is auto-reset: a wake-up consumes it
  std::string FSumatraPath;
  std::string FPrinterName;
  std::atomic<int> FCooldownMs{0};
  std::string FPrintSettings = "fit";
  TOnPrintLog FOnLog;

  std::atomic<bool> fTerminated{false};
  std::thread fThread;
  std::chrono::milliseconds fRunLimit{30000};
  std::chrono::milliseconds fKillLimit{5000};
  std::chrono::milliseconds fDeleteDelay{500};
};
