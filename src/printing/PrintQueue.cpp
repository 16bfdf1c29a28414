/*
 * Prints files one at a time on a worker thread. AddToQueue puts a path that exists at the back of
 * FQueue under FCritical and sets the wake-up flag. Execute waits for that flag, then takes files
 * from the front until the queue is empty or fTerminated is set. PrintFile chooses by extension: a
 * PDF goes to the external program with a fresh data folder, and a .gdi document is drawn through
 * TGDIPrinter and TLayoutParser. Either way the file is deleted after fDeleteDelay, also on
 * failure. The destructor sets fTerminated, wakes the thread and joins it.
 */
#include "printing/PrintQueue.h"

#include <openssl/rand.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/Process.h"
#include "printing/GDIPrinter.h"
#include "printing/LayoutParser.h"

namespace fs = std::filesystem;

namespace {

// 32 hexadecimal digits of a random (version 4) identifier.
std::string NewIdentifier() {
  // Sets the version 4 and RFC 4122 variant bits, then writes the 16 bytes as upper-case hex, 32
  // characters in all. hex holds two digits and the terminator.
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("Falha ao gerar identificador aleatório.");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string id;
  char hex[3];
  for (unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02X", c);
    id += hex;
  }
  return id;
}

// "RECIBO.PDF" gives ".pdf"; a name without an extension gives "", which PrintFile rejects.
std::string LowerExtension(const std::string& file) {
  std::string ext = fs::path(file).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The program's argument list and the command line as the log shows it.
struct TCommand {
  std::vector<std::string> argv;
  std::string text;
};

// argv reaches the program as separate arguments, and the quotes exist only in text, for the log.
// The file always comes last, after the fixed flags.
TCommand BuildCommand(const std::string& program, const std::string& printer, const std::string& settings,
                      const std::string& dataDir, const std::string& file) {
  TCommand c;
  c.argv = {program, "-print-to", printer};
  c.text = Quoted(program) + " -print-to " + Quoted(printer);
  if (!settings.empty()) {
    c.argv.insert(c.argv.end(), {"-print-settings", settings});
    c.text += " -print-settings " + Quoted(settings);
  }
  c.argv.insert(c.argv.end(), {"-silent", "-exit-when-done", "-data-dir", dataDir, file});
  c.text += " -silent -exit-when-done -data-dir " + Quoted(dataDir) + " " + Quoted(file);
  return c;
}

// Removes the PDF printer's data folder however the job ends.
class TDataFolder {
 public:
  TDataFolder(std::string path, std::function<void(const std::string&)> log)
      : fPath(std::move(path)), fLog(std::move(log)) {
    // Throws when the folder cannot be made, which ends PrintPdf before the program runs.
    fs::create_directories(fPath);
  }
  ~TDataFolder() {
    // The error-code overloads keep the destructor from throwing; a failed removal is only logged.
    std::error_code ec;
    if (fs::exists(fPath, ec)) {
      fs::remove_all(fPath, ec);
      if (ec) fLog("Aviso: falha ao remover data-dir temporário: " + ec.message());
    }
  }
  TDataFolder(const TDataFolder&) = delete;
  TDataFolder& operator=(const TDataFolder&) = delete;

 private:
  std::string fPath;
  std::function<void(const std::string&)> fLog;
};

}  // namespace

TPrintQueue::TPrintQueue(std::string ASumatraPath, std::string APrinterName, TOnPrintLog AOnLog)
    : FSumatraPath(std::move(ASumatraPath)), FPrinterName(std::move(APrinterName)), FOnLog(std::move(AOnLog)) {
  Log("Fila de impressão criada");
}

TPrintQueue::~TPrintQueue() {
  // Log and Signal sit in a try because a destructor must not throw. Without Start there is no
  // thread, and the join is skipped.
  try {
    Log("Finalizando fila de impressão");
    fTerminated = true;
    Signal();
  } catch (...) {
  }
  if (fThread.joinable()) fThread.join();
}

void TPrintQueue::Start() {
  // A finished thread stays joinable until joined, so a second Start always throws.
  if (fThread.joinable()) throw std::logic_error("print queue already started");
  fThread = std::thread([this] { Execute(); });
}

void TPrintQueue::Log(const std::string& AMessage) const {
  if (!FOnLog) return;
  // Exceptions from the callback are swallowed, so a failing log cannot stop the worker or escape
  // the destructor.
  try {
    FOnLog(AMessage);
  } catch (...) {
  }
}

void TPrintQueue::Signal() {
  {
    // The flag is set under the lock before notifying. A signal given while the worker is busy
    // printing is therefore kept, and its next wait returns at once.
    std::lock_guard<std::mutex> lock(FCritical);
    fEventSignalled = true;
  }
  FEvent.notify_one();
}

std::string TPrintQueue::PrintSettings() const {
  std::lock_guard<std::mutex> lock(FCritical);
  return FPrintSettings;
}

void TPrintQueue::SetPrintSettings(const std::string& v) {
  std::lock_guard<std::mutex> lock(FCritical);
  FPrintSettings = v;
}

void TPrintQueue::SetTimeLimits(std::chrono::milliseconds run, std::chrono::milliseconds afterKill,
                                std::chrono::milliseconds beforeDelete) {
  fRunLimit = run;
  fKillLimit = afterKill;
  fDeleteDelay = beforeDelete;
}

std::vector<std::string> TPrintQueue::QueuedFiles() const {
  std::lock_guard<std::mutex> lock(FCritical);
  // A copy taken under the lock, from the next file to print to the last added.
  return {FQueue.begin(), FQueue.end()};
}

void TPrintQueue::AddToQueue(const std::string& AFile) {
  try {
    std::error_code ec;
    // Only existing files are queued. With the error code, a path that cannot be checked is logged
    // as not found.
    if (fs::exists(AFile, ec)) {
      {
        std::lock_guard<std::mutex> lock(FCritical);
        FQueue.push_back(AFile);
      }
      Log("Arquivo adicionado na fila: " + AFile);
      Signal();
    } else {
      Log("Arquivo não encontrado: " + AFile);
    }
  } catch (const std::exception& e) {
    Log(std::string("Erro AddToQueue: ") + e.what());
  }
}

void TPrintQueue::Execute() {
  try {
    Log("Thread de impressão iniciada");
    while (!fTerminated) {
      {
        std::unique_lock<std::mutex> lock(FCritical);
        // The predicate guards against spurious wake-ups, and clearing the flag makes one signal
        // count once. Several AddToQueue calls before the worker wakes lead to a single pass over
        // everything queued.
        FEvent.wait(lock, [this] { return fEventSignalled; });
        fEventSignalled = false;
      }
      while (!fTerminated) {
        std::string file;
        {
          std::lock_guard<std::mutex> lock(FCritical);
          if (FQueue.empty()) break;
          // The file is taken out under the lock but printed without it, so AddToQueue never waits
          // for a print.
          file = FQueue.front();
          FQueue.pop_front();
        }
        try {
          Log("Iniciando impressão: " + file);
          PrintFile(file);
          Log("Impressão concluída: " + file);
          // The cooldown is read once from the atomic. The pause follows only a file that printed
          // without throwing, and it ends early once fTerminated is set and the thread is woken.
          const int cooldown = FCooldownMs;
          if (cooldown != 0 && !fTerminated) {
            std::unique_lock<std::mutex> lock(FCritical);
            FEvent.wait_for(lock, std::chrono::milliseconds(cooldown), [this] { return fTerminated.load(); });
          }
        } catch (const std::exception& e) {
          // One file's failure is logged, and the loop goes on with the next file.
          Log("Erro ao imprimir " + file + " - " + e.what());
        }
      }
    }
    Log("Thread de impressão finalizada");
  } catch (const std::exception& e) {
    Log(std::string("Erro fatal thread: ") + e.what());
  }
}

void TPrintQueue::PrintFile(const std::string& AFile) {
  const std::string ext = LowerExtension(AFile);
  // An unsupported file is left on disk, not deleted.
  if (ext != ".pdf" && ext != ".gdi") {
    Log("ERRO: Tipo de arquivo não suportado.");
    return;
  }
  try {
    if (ext == ".pdf") PrintPdf(AFile);
    else PrintGdi(AFile);
  } catch (...) {
    // The file holds receipt data whether or not it printed.
    DeletePrinted(AFile);
    throw;
  }
}

void TPrintQueue::PrintPdf(const std::string& AFile) {
  // A new random folder for each run keeps the data of two runs apart. TDataFolder removes it when
  // PrintPdf returns or throws, after DeletePrinted.
  const std::string dataDir = (fs::temp_directory_path() / ("SumatraPDF_" + NewIdentifier())).string();
  TDataFolder folder(dataDir, [this](const std::string& m) { Log(m); });

  const std::string settings = [&] {
    std::string s = PrintSettings();
    // Blanks, tabs and line breaks at the ends are dropped. Settings made only of those count as
    // none, and then no -print-settings is passed.
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  }();
  TCommand command = BuildCommand(FSumatraPath, FPrinterName, settings, dataDir, AFile);
  std::string info = "Cmd: " + command.text + "\r\n" + "Data-dir: " + dataDir;
  TRunResult result = RunProgram(command.argv);

  // Exit code 3 with settings given is taken as the settings being refused. The run is repeated
  // once without them, and info is rebuilt so the log shows the command that ran last.
  if (!result.timedOut && result.exitCode == 3 && !settings.empty()) {
    Log("Aviso: SumatraPDF retornou ExitCode 3 para -print-settings (\"" + settings +
        "\"). Repetindo sem -print-settings.");
    command = BuildCommand(FSumatraPath, FPrinterName, "", dataDir, AFile);
    info = "Cmd: " + command.text + "\r\n" + "Data-dir: " + dataDir;
    result = RunProgram(command.argv);
  }

  // Exit codes 0 and 2 are not logged as errors; the file is deleted whatever the outcome.
  if (result.timedOut) Log("Timeout aguardando SumatraPDF.\r\n" + info);
  else if (result.exitCode != 0 && result.exitCode != 2)
    Log("Processo encerrado com erro (ExitCode: " + std::to_string(result.exitCode) + ")\r\n" + info);
  DeletePrinted(AFile);
}

TPrintQueue::TRunResult TPrintQueue::RunProgram(const std::vector<std::string>& argv) {
  TProcess process(argv);
  TRunResult result;
  // Waits up to fRunLimit, 30 s unless SetTimeLimits changed it. On a time-out the process gets
  // SIGKILL and then fKillLimit to end.
  if (process.WaitFor(fRunLimit)) {
    result.exitCode = process.ExitCode();
    return result;
  }
  ::kill(process.Pid(), SIGKILL);
  if (!process.WaitFor(fKillLimit)) Log("Aviso: processo não respondeu ao TerminateProcess");
  result.timedOut = true;
  // exitCode is 0 on a time-out, so callers must check timedOut first, as PrintPdf does.
  result.exitCode = 0;
  return result;
}

void TPrintQueue::DeletePrinted(const std::string& AFile) {
  std::error_code ec;
  // A file already gone is not waited for. Errors are logged, never thrown, so PrintFile can call
  // this inside its catch and still rethrow the original exception.
  if (!fs::exists(AFile, ec)) return;
  std::this_thread::sleep_for(fDeleteDelay);
  fs::remove(AFile, ec);
  if (ec) Log("Aviso: falha ao remover arquivo PDF: " + ec.message());
}

void TPrintQueue::PrintGdi(const std::string& AFile) {
  TGDIPrinter printer(FPrinterName);
  TLayoutParser parser(printer);
  Log("Iniciando impressao em \"" + FPrinterName + "\"...");
  // The job is opened before parsing. When BeginPrint finds no queue or ParseFile throws, EndPrint
  // is not reached and the printer's destructor aborts the open job; PrintFile then deletes the
  // file.
  printer.BeginPrint();
  printer.Initialize();
  parser.ParseFile(AFile);
  printer.EndPrint();
  Log("Impresso com sucesso em: " + FPrinterName);
  DeletePrinted(AFile);
}
