/*
 * Runs a child program and waits for it. TProcess starts it with posix_spawnp and SpawnAttributes,
 * and Reap collects its status once and caches it in fEnded and fExitCode. WaitFor polls Reap
 * until a deadline, and Kill or the destructor ends a child that is still running. RunProcess
 * combines these into a time-limited run, and FindExecutable does a PATH search without starting
 * anything.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

// Sets up the same child start as StartDetachedProcess: an empty signal mask, default dispositions
// for every catchable signal and stdin from /dev/null. The destructor frees both objects whether
// or not the spawn succeeded.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&fAttr);
    posix_spawn_file_actions_init(&fActions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&fAttr, &none);
    posix_spawnattr_setsigdefault(&fAttr, &all);
    posix_spawnattr_setflags(&fAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&fActions, 0, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&fActions);
    posix_spawnattr_destroy(&fAttr);
  }
  const posix_spawnattr_t* Attr() const { return &fAttr; }
  const posix_spawn_file_actions_t* Actions() const { return &fActions; }

 private:
  posix_spawnattr_t fAttr;
  posix_spawn_file_actions_t fActions;
};

}  // namespace

TProcess::TProcess(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw std::invalid_argument("TProcess: programa não informado");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SpawnAttributes sa;
  int rc = ::posix_spawnp(&fPid, args[0], sa.Actions(), sa.Attr(), args.data(), environ);
  if (rc != 0) {
    fPid = -1;
    throw std::system_error(rc, std::generic_category(), "Não foi possível executar " + argv[0]);
  }
}

TProcess::~TProcess() {
  // A child still running when its TProcess goes away is killed and reaped, so no zombie outlives
  // the object.
  if (fPid > 0 && !fEnded) Kill();
}

bool TProcess::Reap(bool block) {
  if (fEnded) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(fPid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, a result of 0 means the child is still running.
  if (r == 0) return false;
  fEnded = true;
  if (r < 0) {
    fExitCode = -1;  // someone else reaped it; nothing more to learn
  } else if (WIFEXITED(status)) {
    fExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Shell convention: a child ended by SIGKILL (9) reports 137.
    fExitCode = 128 + WTERMSIG(status);
  }
  return true;
}

bool TProcess::WaitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  // Polls with a sleep that doubles through 1, 2, 4, 8, 16 and 32 ms and then stays at 32, each
  // sleep cut short at the deadline; a zero timeout makes a single check.
  while (!Reap(false)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return true;
}

void TProcess::Kill() {
  if (fEnded) return;
  ::kill(fPid, SIGKILL);
  Reap(true);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  TProcess p(argv);
  ProcessResult result;
  if (!p.WaitFor(timeout)) {
    // On timeout the child is killed and reaped, so the result carries timedOut along with the
    // status Reap recorded for the kill.
    p.Kill();
    result.timedOut = true;
  }
  result.exitCode = p.ExitCode();
  return result;
}

std::string FindExecutable(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets a trailing ':' yield a final empty entry, and an empty entry means the current
  // folder, so "/bin:" tries /bin and then ./name.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}
