// SvcKelvraSiTef: the service process. It runs in the foreground under systemd (Type=notify); the
// process's signals are its service control manager:
//   SIGTERM, SIGINT  stop (exit 0)      SIGUSR1  pause      SIGUSR2  continue
//
//   SvcKelvraSiTef [--home DIR]              run with DIR as the program folder
//   SvcKelvraSiTef --install [--home DIR]    write and enable the systemd unit
//   SvcKelvraSiTef --uninstall               disable and remove it
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Memory.h"
#include "platform/ProgramFolder.h"
#include "service/DmSitefModule.h"
#include "service/KelvraSiTefService.h"
#include "service/PrintQueueHost.h"
#include "service/ServerThreadHost.h"
#include "service/SystemdUnit.h"
#include "websocket/WebSocketCodec.h"

namespace {

const char* kUsage =
    "Uso: SvcKelvraSiTef [--home PASTA] [--install | --uninstall] [--version] [--help]\n"
    "  --home PASTA  pasta do programa (padrão: a pasta do executável)\n"
    "  --install     grava e habilita a unidade systemd KelvraSiTefService.service\n"
    "  --uninstall   desabilita e remove a unidade\n";

struct Options {
  bool install = false;
  bool uninstall = false;
  bool help = false;
  bool version = false;
  std::string programFolder;
};

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--install") o.install = true;
    else if (a == "--uninstall") o.uninstall = true;
    else if (a == "--help" || a == "-h") o.help = true;
    else if (a == "--version") o.version = true;
    else if (a == "--home") ++i;
    else if (a.rfind("--home=", 0) == 0) continue;
    else throw std::invalid_argument("opção desconhecida: " + a);
  }
  if (o.install && o.uninstall) throw std::invalid_argument("--install e --uninstall não podem ser usados juntos");
  o.programFolder = ProgramFolderFromArguments(args);
  return o;
}

// The control signals, read through a signalfd so that the handlers run on the service thread
// like any other control request. They are blocked before any thread starts, so every thread
// inherits the mask and none of them is interrupted by these signals.
class TControlSignals {
 public:
  TControlSignals() {
    sigemptyset(&fSet);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&fSet, s);
    if (pthread_sigmask(SIG_BLOCK, &fSet, nullptr) != 0) throw std::runtime_error("pthread_sigmask falhou");
    fFd = signalfd(-1, &fSet, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fFd < 0) throw std::runtime_error(std::string("signalfd falhou: ") + std::strerror(errno));
  }
  ~TControlSignals() { ::close(fFd); }

  // Waits up to `timeout` and returns the signals that arrived (possibly none).
  std::vector<int> Wait(std::chrono::milliseconds timeout) {
    std::vector<int> signals;
    pollfd p{fFd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n <= 0) return signals;
    signalfd_siginfo info{};
    while (::read(fFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      signals.push_back(static_cast<int>(info.ssi_signo));
    return signals;
  }

 private:
  sigset_t fSet;
  int fFd = -1;
};

void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

// What keeps the service from serving although it runs (no listener, no CliSiTef library). Each
// problem is in the log, on standard error and in the status `systemctl status` shows.
class TStartupStatus {
 public:
  explicit TStartupStatus(TKelvraSiTefService& service) : fService(service) {}

  // `logged`: the line is in the log already. Called from the server thread too.
  void Report(const std::string& line, bool logged) {
    if (!logged) fService.GravaLog(line);
    // Mirrored log lines reach standard error already.
    if (!fService.LogMirrored()) std::cerr << line << std::endl;
    std::lock_guard lock(fLock);
    fProblems.push_back(line);
  }
  void Clear() {
    std::lock_guard lock(fLock);
    fProblems.clear();
  }
  std::string Text() const {
    std::lock_guard lock(fLock);
    if (fProblems.empty()) return "Em execução.";
    std::string text;
    for (const auto& p : fProblems) text += (text.empty() ? "" : " | ") + p;
    return text;
  }

 private:
  TKelvraSiTefService& fService;
  mutable std::mutex fLock;
  std::vector<std::string> fProblems;
};

// The library is loaded at the first session start; a store without it learns so at start-up.
void CheckLibrary(TKelvraSiTefService& service, TStartupStatus& status) {
  if (!service.DmSitef()) return;
  std::string file = static_cast<TDmSitefModule*>(service.DmSitef())->Dm().InstalledCliSiTefLibraryFile();
  if (::access(file.c_str(), R_OK) == 0) return;
  int err = errno;
  status.Report(err == ENOENT ? "Biblioteca CliSiTef não encontrada: " + file
                              : "Biblioteca CliSiTef ilegível: " + file + " (" + std::strerror(err) + ")",
                false);
}

// The control manager's side: the service state, and which requests it passes on in that state.
int RunService(const std::string& programFolder) {
  TControlSignals signals;
  TServiceFactories factories;
  TStartupStatus* startup = nullptr;  // lives below, before any server thread starts
  // DmSitef, the connection server thread and the print queue plug in here as they become
  // available (see TServiceFactories).
  factories.createDmSitef = [](TKelvraSiTefService& svc) -> std::unique_ptr<TServiceDataModule> {
    return std::make_unique<TDmSitefModule>(svc);
  };
  factories.createServerThread = [&startup](TKelvraSiTefService& svc,
                                             int port) -> std::unique_ptr<TServiceServerThread> {
    TServerHandlers handlers;
    if (TestEchoRequested()) handlers = TestEchoHandlers(svc.LogFunc());
    else if (svc.DmSitef()) handlers = DmSitefHandlers(static_cast<TDmSitefModule*>(svc.DmSitef())->Dm());
    handlers.onActivationFailed = [&startup](const std::string& line) {
      if (startup) startup->Report(line, true);
    };
    auto host = std::make_unique<TServerThreadHost>(port, svc.ProgramFolder(), std::move(handlers), svc.LogFunc(),
                                                    ReadServerLimits(svc.IniConfig()));
    host->Thread().SetBindAddress(svc.IniConfig().ReadString("sitef", "bind_address", ""));
    host->Thread().SetAllowedOrigins(ParseAllowedOrigins(svc.IniConfig().ReadString("security", "allowed_origins", "")));
    return host;
  };
  factories.createPrintQueue = [](TKelvraSiTefService& svc, const std::string& program, const std::string& printer,
                                  LogFunction onLog) -> std::unique_ptr<TServicePrintQueue> {
    TDmSitef* dm = svc.DmSitef() ? &static_cast<TDmSitefModule*>(svc.DmSitef())->Dm() : nullptr;
    return std::make_unique<TPrintQueueHost>(dm, program, printer, std::move(onLog));
  };
  TKelvraSiTefService service(programFolder, std::move(factories));
  if (StderrIsJournal()) service.MirrorLogTo(STDERR_FILENO);
  TStartupStatus status(service);
  startup = &status;
  try {
    service.ServiceCreate();
  } catch (const std::exception& e) {
    service.GravaLog(std::string("Erro ao criar o serviço: ") + e.what());
    std::cerr << "Erro ao criar o serviço: " << e.what() << "\n";
    return 1;
  }
  if (!service.ServiceStart()) {
    Notify("STATUS=Erro ao iniciar serviço.");
    service.ServiceDestroy();
    return 1;
  }
  CheckLibrary(service, status);
  Notify("READY=1\nSTATUS=" + status.Text());

  bool paused = false;
  service.ServiceExecute([&](std::chrono::milliseconds turn) {
    if (service.DmSitef()) static_cast<TDmSitefModule*>(service.DmSitef())->Dm().NoticeWallClockJump();
    for (int s : signals.Wait(turn)) {
      if (s == SIGTERM || s == SIGINT) {
        Notify("STOPPING=1\nSTATUS=Parando.");
        if (service.ServiceStop()) return false;
        Notify(paused ? "STATUS=Pausado." : "STATUS=" + status.Text());
      } else if (s == SIGUSR1 && !paused) {
        paused = service.ServicePause();
        Notify("STATUS=Pausado.");
      } else if (s == SIGUSR2 && paused) {
        status.Clear();
        paused = !service.ServiceContinue();
        CheckLibrary(service, status);
        Notify("STATUS=" + status.Text());
      }
    }
    return true;
  });
  service.ServiceDestroy();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the month names of the log folders follow the system's locale; numbers keep "C" rules.
  std::setlocale(LC_TIME, "");
  // A peer that goes away must not kill the process through a write on its socket.
  signal(SIGPIPE, SIG_IGN);

  Options options;
  try {
    options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "SvcKelvraSiTef: " << e.what() << "\n" << kUsage;
    return 2;
  }
  if (options.help) {
    std::cout << TKelvraSiTefService::kTitle << "\n" << kUsage;
    return 0;
  }
  if (options.version) {
    std::cout << KELVRA_SERVICE_VERSION << "\n";
    return 0;
  }
  if (options.uninstall) return UninstallService(UnitInstallerFromEnvironment(), std::cout, std::cerr);

  std::error_code ec;
  if (!std::filesystem::is_directory(options.programFolder, ec)) {
    std::cerr << "SvcKelvraSiTef: pasta do programa não encontrada: " << options.programFolder << "\n";
    return 1;
  }
  if (options.install) {
    IniFile ini(options.programFolder + TKelvraSiTefService::kConfigFileName);
    int maxConnections = ini.ReadInteger("sitef", "max_connections", kDefaultMaxConnections);
    if (maxConnections <= 0) maxConnections = kDefaultMaxConnections;
    return InstallService(UnitInstallerFromEnvironment(), ExecutablePath(), options.programFolder, maxConnections,
                          std::cout, std::cerr);
  }
  UseFewMallocArenas();
  try {
    return RunService(options.programFolder);
  } catch (const std::exception& e) {
    std::cerr << "SvcKelvraSiTef: " << e.what() << "\n";
    return 1;
  }
}
