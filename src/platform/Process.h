#pragma once
// Child processes started without a shell, waited for with a time limit.
//
//   ProcessResult r = RunProcess({"systemctl", "enable", "KelvraSiTefService.service"},
//                                std::chrono::seconds(30));
//   if (!r.timedOut && r.exitCode == 0) ...
//
// The child starts with the default disposition and an empty mask for every signal (the service
// blocks its control signals to read them through a signalfd; a child must not inherit that),
// stdin from /dev/null, and this process's stdout, stderr and environment.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class TProcess {
 public:
  // Starts argv[0] with the arguments argv[1..]; a name without '/' is searched on PATH.
  // Throws std::invalid_argument for an empty argv and std::system_error when it cannot start
  // (for example, no such program).
  explicit TProcess(const std::vector<std::string>& argv);
  // Kills (SIGKILL) and reaps a child that is still running.
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  pid_t Pid() const { return fPid; }

  // Waits up to `timeout` for the child to end; true when it has ended.
  bool WaitFor(std::chrono::milliseconds timeout);
  // SIGKILL, then waits for the child to end.
  void Kill();

  bool Ended() const { return fEnded; }
  // Valid once Ended(): the exit status, or 128 + signal number when a signal ended it.
  int ExitCode() const { return fExitCode; }

 private:
  bool Reap(bool block);

  pid_t fPid = -1;
  bool fEnded = false;
  int fExitCode = -1;
};

struct ProcessResult {
  bool timedOut = false;  // the child was killed after the time limit
  int exitCode = -1;      // as TProcess::ExitCode()
};

// Starts, waits up to `timeout`, kills on timeout. Throws as TProcess's constructor.
ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// The full path of `name` on PATH (or `name` itself when it holds a '/' and is executable);
// empty when there is none.
std::string FindExecutable(const std::string& name);
