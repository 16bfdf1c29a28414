// The real SvcKelvraSiTef executable, started in a temporary program folder and driven by signals,
// and its --install / --uninstall against a temporary unit folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/Process.h"
#include "service/SystemdUnit.h"
#include "support/TempDir.h"

namespace {

// Path of the service executable, fixed at build time by the SVC_KELVRA_SITEF_BINARY macro; every
// process test starts this one file.
const std::string kBinary = SVC_KELVRA_SITEF_BINARY;

// Binds a loopback TCP socket to port 0 so the kernel picks an unused port, reads that port back
// with getsockname, then closes the socket. If the socket, bind or getsockname fails, the result
// is 0.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Every service log file under the program folder, concatenated.
std::string ServiceLog(const std::string& folder) {
  std::string all;
  std::error_code ec;
  // A service that has not yet created its Log folder yields an empty string rather than an error,
  // so WaitForLog can poll from the moment the process starts.
  if (!std::filesystem::exists(folder + "Log", ec)) return all;
  // The error_code overloads keep a folder that vanishes or cannot be read from throwing. The name
  // test with rfind(…, 0) matches only names that begin with "KelvraSiTefService " (space
  // included), which keeps out other logs written under Log.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder + "Log", ec))
    if (e.is_regular_file() && e.path().filename().string().rfind("KelvraSiTefService ", 0) == 0)
      all += TempDir::Read(e.path().string());
  return all;
}

// Polls the concatenated service log every 20 ms until the text appears (true) or the limit passes
// (false). Each poll rereads all files, so text split across files is not matched.
bool WaitForLog(const std::string& folder, const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ServiceLog(folder).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Each test gets its own temporary program folder, "home/" inside a TempDir, which is removed with
// the TempDir when the test ends.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.Folder() + "home/";
    std::filesystem::create_directory(home);
    // The ini names a port found free just now, so the started service listens on its own port and
    // not on a fixed one.
    TempDir::Write(home + "SvcKelvraSiTef.ini", "[sitef]\nserver_port=" + std::to_string(FreePort()) + "\n");
  }

  TempDir dir;
  std::string home;
};

TEST_F(ServiceProcessTest, StartsAndStopsOnSigtermWithinOneSecond) {
  TProcess service({kBinary, "--home", home});
  ASSERT_TRUE(WaitForLog(home, "] O serviço foi inciado.\n", std::chrono::seconds(30))) << ServiceLog(home);
  // A zero wait that returns false means the process is still running after logging its start.
  EXPECT_FALSE(service.WaitFor(std::chrono::milliseconds(0)));

  // Timing starts just before the signal, so `took` covers only the shutdown.
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
  ASSERT_TRUE(service.WaitFor(std::chrono::seconds(10)));
  auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(service.ExitCode(), 0);
  // The exit must be clean (code 0) and take under one second, although WaitFor above allows up to
  // ten.
  EXPECT_LT(took, std::chrono::seconds(1));
  std::string log = ServiceLog(home);
  EXPECT_NE(log.find("] O serviço foi parado.\n"), std::string::npos) << log;
}

TEST_F(ServiceProcessTest, PauseContinueAndSigint) {
  // The "--home=<folder>" form is used here, beside the separate-argument form of the test above.
  TProcess service({kBinary, "--home=" + home});
  ASSERT_TRUE(WaitForLog(home, "O serviço foi inciado.", std::chrono::seconds(30)));
  ::kill(service.Pid(), SIGUSR1);
  // SIGUSR1 pauses and SIGUSR2 resumes. The expected sequence below holds a single "pausado" line,
  // which is how the second SIGUSR1 is shown to have no effect.
  ASSERT_TRUE(WaitForLog(home, "O serviço foi pausado.", std::chrono::seconds(10)));
  // A second pause while paused is not passed on.
  ::kill(service.Pid(), SIGUSR1);
  ::kill(service.Pid(), SIGUSR2);
  ASSERT_TRUE(WaitForLog(home, "O serviço foi retomado.", std::chrono::seconds(10)));
  ::kill(service.Pid(), SIGINT);
  ASSERT_TRUE(service.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(service.ExitCode(), 0);

  // Only the host's own lines: the connection server adds lines of its own (no certificate here).
  const std::set<std::string> hostTexts{"Iniciando servidor socket.", "O serviço foi inciado.", "O serviço foi pausado.",
                                        "O serviço foi retomado.", "O serviço foi parado."};
  std::string log = ServiceLog(home);
  std::vector<std::string> texts;
  // Each log line is cut at its newline. The first 22 characters are dropped before the text is
  // compared; a line of 22 characters or fewer is compared whole. Only texts in hostTexts are
  // kept, in log order.
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl - pos);
    std::string text = line.size() > 22 ? line.substr(22) : line;
    if (hostTexts.count(text)) texts.push_back(text);
    pos = nl + 1;
  }
  // "Iniciando servidor socket." appears a second time between the pause and the resume, so
  // resuming starts the socket server again.
  EXPECT_EQ(texts, (std::vector<std::string>{"Iniciando servidor socket.", "O serviço foi inciado.",
                                             "O serviço foi pausado.", "Iniciando servidor socket.",
                                             "O serviço foi retomado.", "O serviço foi parado."}));
}

// Runs the binary with stderr captured; returns the exit code.
int RunCaptured(const std::vector<std::string>& args, const std::string& errFile) {
  // The shell gets errFile as $0 and the binary plus args as "$@". Exec then replaces the shell,
  // with stderr written to errFile and stdout discarded. Because of the > redirection, each call
  // truncates errFile, so a later Read shows only the latest run.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\" >/dev/null", errFile, kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv, std::chrono::seconds(30));
  // A run still going after 30 s is reported as -1, a value no expected exit code uses.
  return r.timedOut ? -1 : r.exitCode;
}

TEST_F(ServiceProcessTest, CommandLineErrors) {
  std::string err = dir.File("err");
  struct Case { std::vector<std::string> args; int exitCode; const char* says; };
  // Usage errors (an unknown option, --home without a value, --install together with --uninstall)
  // exit with 2. A --home folder that does not exist exits with 1. Each case is checked by a
  // fragment of its stderr text.
  const Case cases[] = {
      {{"--bogus"}, 2, "opção desconhecida: --bogus"},
      {{"--home"}, 2, "--home"},
      {{"--install", "--uninstall"}, 2, "--install"},
      {{"--home", dir.Folder() + "missing"}, 1, "pasta do programa não encontrada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    EXPECT_EQ(RunCaptured(c.args, err), c.exitCode);
    EXPECT_NE(TempDir::Read(err).find(c.says), std::string::npos) << TempDir::Read(err);
  }
}

// Adds a unit folder and an optional fake systemctl on top of the program folder, both passed to
// the binary through environment variables.
class InstallTest : public ServiceProcessTest {
 protected:
  void SetUp() override {
    ServiceProcessTest::SetUp();
    units = dir.Folder() + "units";
    std::filesystem::create_directory(units);
    systemctl = dir.File("systemctl");
    calls = dir.File("calls");
    // KELVRA_SYSTEMD_DIR sends the unit file into the temporary folder, so --install never writes
    // to the system's unit folder.
    setenv("KELVRA_SYSTEMD_DIR", units.c_str(), 1);
  }
  // The variables are process-wide, so they are cleared here; otherwise later tests in the same
  // run would inherit them.
  void TearDown() override {
    unsetenv("KELVRA_SYSTEMD_DIR");
    unsetenv("KELVRA_SYSTEMCTL");
  }
  void FakeSystemctl(int exitCode) {
    // The fake appends its whole argument list as one line to `calls` and exits with the given
    // code. Chmod 0755 makes it executable; KELVRA_SYSTEMCTL then points the binary at it.
    TempDir::Write(systemctl, "#!/bin/sh\necho \"$*\" >> \"" + calls + "\"\nexit " + std::to_string(exitCode) + "\n");
    ::chmod(systemctl.c_str(), 0755);
    setenv("KELVRA_SYSTEMCTL", systemctl.c_str(), 1);
  }
  std::string Unit() const { return units + "/KelvraSiTefService.service"; }

  std::string units, systemctl, calls;
  // This default member initializer can use `dir` because base-class members are built before the
  // derived class's members.
  std::string err = dir.File("err");
};

TEST_F(InstallTest, InstallWritesAndEnablesUninstallDisablesAndRemoves) {
  FakeSystemctl(0);
  ASSERT_EQ(RunCaptured({"--install", "--home", home}, err), 0) << TempDir::Read(err);
  std::string unit = TempDir::Read(Unit());
  // The unit holds the canonical (absolute, symlink-resolved) path of the binary, so the expected
  // text is built from the same canonical path.
  EXPECT_EQ(unit, UnitFileText(std::filesystem::canonical(kBinary).string(), home));
  // 384 is the limit when the ini names no max_connections, as here where it holds only
  // server_port.
  EXPECT_NE(unit.find("LimitNOFILE=384\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"" + std::filesystem::canonical(kBinary).string() + "\" --home \"" + home + "\"\n"),
            std::string::npos)
      << unit;
  struct stat st{};
  ASSERT_EQ(::stat(Unit().c_str(), &st), 0);
  // Only the permission bits are compared, and the unit must be exactly 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Install calls daemon-reload before enable, one call per line in this order.
  EXPECT_EQ(TempDir::Read(calls), "daemon-reload\nenable KelvraSiTefService.service\n");
  // A missing kelvra account only adds a warning on stderr; the install still exits 0.
  if (::getpwnam("kelvra") == nullptr)
    EXPECT_NE(TempDir::Read(err).find("O usuário kelvra não existe"), std::string::npos) << TempDir::Read(err);

  // Uninstall needs no --home. It runs disable before daemon-reload, and these two lines are
  // appended to the two from install.
  ASSERT_EQ(RunCaptured({"--uninstall"}, err), 0) << TempDir::Read(err);
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_EQ(TempDir::Read(calls),
            "daemon-reload\nenable KelvraSiTefService.service\ndisable KelvraSiTefService.service\ndaemon-reload\n");
  // A second uninstall, with the unit already gone, still succeeds.
  EXPECT_EQ(RunCaptured({"--uninstall"}, err), 0);
}

TEST_F(InstallTest, DescriptorLimitFollowsTheConnectionLimitOfTheIni) {
  // An empty KELVRA_SYSTEMCTL means no systemctl is run (see the next test), so this test checks
  // only the unit text.
  setenv("KELVRA_SYSTEMCTL", "", 1);
  // Overwrites the fixture's ini; the descriptor limit must follow max_connections=500.
  TempDir::Write(home + "SvcKelvraSiTef.ini", "[sitef]\nmax_connections=500\n");
  ASSERT_EQ(RunCaptured({"--install", "--home", home}, err), 0) << TempDir::Read(err);
  EXPECT_EQ(TempDir::Read(Unit()), UnitFileText(std::filesystem::canonical(kBinary).string(), home, 500));
}

TEST_F(InstallTest, WithoutSystemctlTheUnitIsStillWritten) {
  // With no systemctl, the unit is still written and the install exits 0, with only a stderr
  // notice.
  setenv("KELVRA_SYSTEMCTL", "", 1);
  ASSERT_EQ(RunCaptured({"--install", "--home", home}, err), 0);
  EXPECT_TRUE(std::filesystem::exists(Unit()));
  EXPECT_NE(TempDir::Read(err).find("systemctl não encontrado"), std::string::npos) << TempDir::Read(err);
}

TEST_F(InstallTest, FailingSystemctlFailsTheInstall) {
  // A systemctl exiting with 1 makes the first step, daemon-reload, fail, and the install then
  // exits with 1.
  FakeSystemctl(1);
  EXPECT_EQ(RunCaptured({"--install", "--home", home}, err), 1);
  EXPECT_NE(TempDir::Read(err).find("systemctl daemon-reload: falhou"), std::string::npos) << TempDir::Read(err);
}

TEST(UnitFile, ExecStartArgumentTable) {
  struct Case { const char* in; const char* out; };
  // The argument is always wrapped in double quotes. % becomes %% and $ becomes $$, so systemd
  // reads them as literal characters and not as specifiers or variables. A quote or backslash gets
  // a preceding backslash, so "/opt/a\"b\\c/" becomes "\"/opt/a\\\"b\\\\c/\"".
  const Case cases[] = {
      {"/opt/kelvra/SvcKelvraSiTef", "\"/opt/kelvra/SvcKelvraSiTef\""},
      {"/opt/my kelvra/", "\"/opt/my kelvra/\""},
      {"/opt/100%/", "\"/opt/100%%/\""},
      {"/opt/$HOME/", "\"/opt/$$HOME/\""},
      {"/opt/a\"b\\c/", "\"/opt/a\\\"b\\\\c/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExecStartArgument(c.in), c.out);
  }
  // A newline would start a new directive in the unit file, so it is rejected with
  // invalid_argument rather than escaped.
  EXPECT_THROW(ExecStartArgument("/opt/x\nExecStartPre=/bin/evil"), std::invalid_argument);
}

TEST(UnitFile, TextHoldsTheServiceDefinition) {
  std::string text = UnitFileText("/opt/k/SvcKelvraSiTef", "/opt/k/");
  for (const char* line : {"Description=Kelvra TEF Server - Mantenha este serviço iniciado.\n", "Type=notify\n",
                           "ExecStart=\"/opt/k/SvcKelvraSiTef\" --home \"/opt/k/\"\n", "Restart=on-failure\n",
                           "WantedBy=multi-user.target\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos);
  }
}

TEST(UnitFile, RunsUnprivilegedWithOnlyTheProgramFolderWritable) {
  // A folder with "%" and a space checks that ReadWritePaths gets the same quoting and %% doubling
  // as ExecStart.
  std::string text = UnitFileText("/opt/k/SvcKelvraSiTef", "/opt/100% k/");
  for (const char* line :
       {"User=kelvra\n", "UMask=0027\n", "ProtectSystem=strict\n", "ReadWritePaths=\"/opt/100%% k/\"\n",
        "ProtectHome=yes\n", "PrivateTmp=yes\n", "NoNewPrivileges=yes\n", "ProtectKernelTunables=yes\n",
        "ProtectKernelModules=yes\n", "ProtectKernelLogs=yes\n", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n",
        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
        "DevicePolicy=closed\n", "DeviceAllow=char-ttyS rw\n", "DeviceAllow=char-ttyUSB rw\n",
        "DeviceAllow=char-ttyACM rw\n", "DeviceAllow=char-usb_device rw\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  // In the program folder, a quote or backslash is rejected with invalid_argument, unlike in the
  // ExecStartArgument table where they are escaped.
  EXPECT_THROW(UnitFileText("/opt/k/SvcKelvraSiTef", "/opt/a\"b/"), std::invalid_argument);
  EXPECT_THROW(UnitFileText("/opt/k/SvcKelvraSiTef", "/opt/a\\b/"), std::invalid_argument);
}

TEST(UnitFile, DescriptorLimitGrowsWithTheConnectionLimit) {
  struct Case { int connections; int files; };
  // Each connection adds two descriptors to the fixed part: 64 gives +128 and 1000 gives +2000. A
  // limit of 0 still adds 2.
  const Case cases[] = {{64, kUnitFixedDescriptors + 128}, {1000, kUnitFixedDescriptors + 2000},
                        {0, kUnitFixedDescriptors + 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections);
    std::string text = UnitFileText("/opt/k/SvcKelvraSiTef", "/opt/k/", c.connections);
    EXPECT_NE(text.find("LimitNOFILE=" + std::to_string(c.files) + "\n"), std::string::npos) << text;
  }
  // Without a connection count, the default limit comes out at 384.
  EXPECT_NE(UnitFileText("/opt/k/SvcKelvraSiTef", "/opt/k/").find("LimitNOFILE=384\n"), std::string::npos);
}

}  // namespace
