/*
 * Tests running a child program from an argument vector: exit codes, deaths by signal reported as
 * 128 plus the signal number, timeouts, the child's signal mask, failure to start, and finding
 * programs on PATH.
 */
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <system_error>

#include "support/TempDir.h"

TEST(Process, ExitCodesTable) {
  struct Case { std::vector<std::string> argv; int exitCode; };
  const Case cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ProcessResult r = RunProcess(c.argv, std::chrono::seconds(10));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

TEST(Process, ArgumentsReachTheChildWithoutAShell) {
  TempDir dir;
  std::string out = dir.File("out");
  // With sh -c, $0 is the first argument after the script and $@ holds the rest. The expected
  // output shows that a b, $HOME and ;x arrive unchanged, with no splitting, expansion or command
  // separation.
  ProcessResult r = RunProcess({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$HOME", ";x"},
                               std::chrono::seconds(10));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(TempDir::Read(out), "a b|$HOME|;x|");
}

TEST(Process, TimeoutKillsTheChild) {
  ProcessResult r = RunProcess({"sleep", "30"}, std::chrono::milliseconds(100));
  EXPECT_TRUE(r.timedOut);
  // After the 100 ms limit the child is killed with SIGKILL and timedOut is set.
  EXPECT_EQ(r.exitCode, 128 + SIGKILL);
}

TEST(Process, ChildDoesNotInheritBlockedSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIGTERM is blocked only while the child starts. The child must still die from the SIGTERM sent
  // below, so it must not keep this mask.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  TProcess p({"sleep", "30"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::kill(p.Pid(), SIGTERM);
  ASSERT_TRUE(p.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(p.ExitCode(), 128 + SIGTERM);
}

TEST(Process, MissingProgramThrows) {
  EXPECT_THROW(TProcess({"/nonexistent/program"}), std::system_error);
  EXPECT_THROW(TProcess({"kelvra-no-such-program-on-path"}), std::system_error);
  // An empty argument vector gives invalid_argument, not system_error.
  EXPECT_THROW(TProcess(std::vector<std::string>{}), std::invalid_argument);
}

TEST(Process, FindExecutable) {
  EXPECT_FALSE(FindExecutable("sh").empty());
  EXPECT_EQ(FindExecutable("/bin/sh"), "/bin/sh");
  EXPECT_EQ(FindExecutable("kelvra-no-such-program-on-path"), "");
  EXPECT_EQ(FindExecutable("/nonexistent/sh"), "");
}
