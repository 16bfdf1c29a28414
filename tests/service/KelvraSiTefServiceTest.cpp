/*
 * Tests the TKelvraSiTefService lifecycle by injecting factories for the data module, the server
 * thread and the print queue. Each factory builds a fake that records what happens to it in one
 * shared Events list, and a fixed clock makes every log line and the log file path predictable.
 * The tests compare the event order and the exact log text after create, start, stop, pause and
 * continue, failing parts, destroy, log helpers and the execute loop.
 */
#include "service/KelvraSiTefService.h"

#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>
#include <vector>

#include "support/TempDir.h"

namespace {

// What the fake parts saw, in order.
using Events = std::vector<std::string>;

// Records creation, start, stop and destruction with its port; when failStop is set, Stop throws
// after recording.
class FakeServerThread : public TServiceServerThread {
 public:
  FakeServerThread(Events& events, int port, bool failStop) : fEvents(events), fPort(port), fFailStop(failStop) {
    fEvents.push_back("server created " + std::to_string(port));
  }
  // The destructor's event shows exactly when the service frees the thread, even after a failed
  // Stop.
  ~FakeServerThread() override { fEvents.push_back("server freed " + std::to_string(fPort)); }
  void Start() override { fEvents.push_back("server started " + std::to_string(fPort)); }
  void Stop() override {
    fEvents.push_back("server stopped " + std::to_string(fPort));
    if (fFailStop) throw std::runtime_error("socket preso");
  }

 private:
  Events& fEvents;
  int fPort;
  bool fFailStop;
};

class FakePrintQueue : public TServicePrintQueue {
 public:
  FakePrintQueue(Events& events, const TKelvraSiTefService& service, LogFunction onLog)
      : fEvents(events), fService(service), OnLog(std::move(onLog)) {}
  ~FakePrintQueue() override {
    // Records whether the service still reports the queue as running at the moment it is freed,
    // which reveals whether that field is cleared before or after destruction.
    fEvents.push_back(std::string("queue freed, field ") + (fService.PrintQueueRunning() ? "set" : "cleared"));
  }
  void Start() override { fEvents.push_back("queue started"); }

 private:
  Events& fEvents;
  const TKelvraSiTefService& fService;

 public:
  // Public so a test can call the log callback that the service handed to the factory.
  LogFunction OnLog;
};

class FakeDmSitef : public TServiceDataModule {
 public:
  explicit FakeDmSitef(Events& events) : fEvents(events) { fEvents.push_back("dm created"); }
  ~FakeDmSitef() override { fEvents.push_back("dm freed"); }

 private:
  Events& fEvents;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Pins the time locale so the month name in the log folder path does not depend on the
  // environment.
  void SetUp() override { std::setlocale(LC_TIME, "C"); }

  // A service whose parts are the fakes above; `withParts` false leaves every part out.
  std::unique_ptr<TKelvraSiTefService> MakeService(bool withParts = true) {
    TServiceFactories f;
    if (withParts) {
      f.createDmSitef = [this](TKelvraSiTefService& s) {
        // Records the port the service has already read from the ini file when the data module is
        // built.
        events.push_back("dm sees port " + std::to_string(s.IniConfig().ReadInteger("sitef", "server_port", 0)));
        return std::make_unique<FakeDmSitef>(events);
      };
      f.createServerThread = [this](TKelvraSiTefService&, int port) -> std::unique_ptr<TServiceServerThread> {
        // A throw here stands for a server that cannot open its port; the service logs the message
        // and keeps going.
        if (failServerCreate) throw std::runtime_error("porta em uso");
        return std::make_unique<FakeServerThread>(events, port, failServerStop);
      };
      f.createPrintQueue = [this](TKelvraSiTefService& s, const std::string& path, const std::string& printer,
                                  LogFunction onLog) -> std::unique_ptr<TServicePrintQueue> {
        events.push_back("queue created " + path + " [" + printer + "]");
        if (failQueueCreate) throw std::runtime_error("sem impressora");
        auto q = std::make_unique<FakePrintQueue>(events, s, std::move(onLog));
        // Raw pointer only; the service owns the queue, and the test uses the pointer to reach
        // OnLog.
        queue = q.get();
        return q;
      };
    }
    // The clock always returns `now`, so every log line carries the same timestamp.
    return std::make_unique<TKelvraSiTefService>(dir.Folder(), std::move(f), [this] { return now; });
  }

  void Ini(const std::string& content) { TempDir::Write(dir.File("SvcKelvraSiTef.ini"), content); }
  std::string Log() const {
    return TempDir::Read(dir.Folder() + "Log/January-2025/KelvraSiTefService 31-01-2025.log");
  }
  // One expected log line: the fixed timestamp in brackets, a space, the text and a newline.
  static std::string L(const std::string& text) { return "[31/01/2025 14:05:09] " + text + "\n"; }

  TempDir dir;
  TDateTime now = EncodeDateTime(2025, 1, 31, 14, 5, 9, 0);
  Events events;
  FakePrintQueue* queue = nullptr;
  bool failServerCreate = false, failServerStop = false, failQueueCreate = false;
};

TEST_F(ServiceTest, ServerPortTable) {
  struct Case { const char* name; const char* ini; int port; };
  // A missing file or key, zero, a negative number, a non-number and anything past 65535 all fall
  // back to 443. The section and key match in any case, spaces around '=' are allowed, and 65535
  // is accepted.
  const Case cases[] = {
      {"no file", nullptr, 443},
      {"no key", "[sitef]\nprinter=x\n", 443},
      {"zero", "[sitef]\nserver_port=0\n", 443},
      {"negative", "[sitef]\nserver_port=-8443\n", 443},
      {"not a number", "[sitef]\nserver_port=abc\n", 443},
      {"past the last port", "[sitef]\nserver_port=70000\n", 443},
      {"8443", "[sitef]\nserver_port=8443\n", 8443},
      {"other case", "[SITEF]\nSERVER_PORT = 8443\n", 8443},
      {"last port", "[sitef]\nserver_port=65535\n", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the file makes the "no file" case really have none, and lets each case start from
    // its own content.
    std::remove(dir.File("SvcKelvraSiTef.ini").c_str());
    if (c.ini) Ini(c.ini);
    events.clear();
    auto service = MakeService();
    service->ServiceCreate();
    EXPECT_EQ(service->ServerPort(), c.port);
    service->StartServer();
    // ServiceCreate adds the two data-module events, and StartServer adds the two server events.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], "server created " + std::to_string(c.port));
    EXPECT_EQ(events[3], "server started " + std::to_string(c.port));
  }
}

TEST_F(ServiceTest, StartStartsServerThenPrintQueueAndStopUndoesItInOrder) {
  Ini("[sitef]\nserver_port=8443\nprinter=Elgin i9\n");
  auto service = MakeService();
  service->ServiceCreate();
  ASSERT_TRUE(service->ServiceStart());
  EXPECT_TRUE(service->ServerRunning());
  EXPECT_TRUE(service->PrintQueueRunning());
  ASSERT_NE(queue, nullptr);
  // A message sent through the queue callback reaches the service log with an "[Impressora] "
  // prefix.
  queue->OnLog("impresso");
  ASSERT_TRUE(service->ServiceStop());
  EXPECT_FALSE(service->ServerRunning());
  EXPECT_FALSE(service->PrintQueueRunning());
  // The queue is built with the program inside the service folder, and stop frees it first, with
  // its field already cleared, before stopping and freeing the server.
  EXPECT_EQ(events, (Events{"dm sees port 8443", "dm created", "server created 8443", "server started 8443",
                            "queue created " + dir.Folder() + "pdfprint [Elgin i9]", "queue started",
                            "queue freed, field cleared", "server stopped 8443", "server freed 8443"}));
  EXPECT_EQ(Log(), L("Iniciando servidor socket.") + L("O serviço foi inciado.") + L("[Impressora] impresso") +
                       L("O serviço foi parado."));
}

TEST_F(ServiceTest, StopWithoutServerIsNoErrorAndWritesStopped) {
  auto service = MakeService(false);
  service->ServiceCreate();
  ASSERT_TRUE(service->ServiceStart());
  EXPECT_FALSE(service->ServerRunning());
  ASSERT_TRUE(service->ServiceStop());
  // A second stop also succeeds and logs the stopped line again.
  ASSERT_TRUE(service->ServiceStop());
  EXPECT_EQ(Log(), L("Iniciando servidor socket.") + L("O serviço foi inciado.") + L("O serviço foi parado.") +
                       L("O serviço foi parado."));
}

TEST_F(ServiceTest, PauseThenContinueReadsThePortAgainAndKeepsDmSitef) {
  Ini("[sitef]\nserver_port=8443\n");
  auto service = MakeService();
  service->ServiceCreate();
  ASSERT_TRUE(service->ServiceStart());
  events.clear();

  EXPECT_TRUE(service->ServicePause());
  EXPECT_FALSE(service->ServerRunning());
  EXPECT_TRUE(service->PrintQueueRunning());
  // The port changes while paused, so continue must re-read the ini file; no data-module events
  // show that the data module is kept.
  Ini("[sitef]\nserver_port=9443\n");
  EXPECT_TRUE(service->ServiceContinue());
  EXPECT_TRUE(service->ServerRunning());
  EXPECT_EQ(events, (Events{"server stopped 8443", "server freed 8443", "server created 9443", "server started 9443"}));
  EXPECT_NE(service->DmSitef(), nullptr);
  EXPECT_EQ(Log(), L("Iniciando servidor socket.") + L("O serviço foi inciado.") + L("O serviço foi pausado.") +
                       L("Iniciando servidor socket.") + L("O serviço foi retomado."));
}

TEST_F(ServiceTest, ServerFailureIsLoggedAndTheServiceStillStarts) {
  failServerCreate = true;
  auto service = MakeService();
  service->ServiceCreate();
  EXPECT_TRUE(service->ServiceStart());
  EXPECT_FALSE(service->ServerRunning());
  EXPECT_TRUE(service->PrintQueueRunning());
  // The server's exception text is logged as it stands, and the started line still follows.
  EXPECT_EQ(Log(), L("Iniciando servidor socket.") + L("porta em uso") + L("O serviço foi inciado."));
}

TEST_F(ServiceTest, PrintQueueFailureMeansNotStarted) {
  failQueueCreate = true;
  auto service = MakeService();
  service->ServiceCreate();
  EXPECT_FALSE(service->ServiceStart());
  EXPECT_FALSE(service->PrintQueueRunning());
  // A failing print queue makes ServiceStart return false, and the started line is never written.
  EXPECT_EQ(Log(), L("Iniciando servidor socket.") + L("Erro ao iniciar serviço: sem impressora"));
}

TEST_F(ServiceTest, StopServerFailureIsLoggedAndTheThreadIsFreed) {
  failServerStop = true;
  auto service = MakeService();
  service->ServiceCreate();
  service->StartServer();
  service->StopServer();
  EXPECT_FALSE(service->ServerRunning());
  // Even when Stop throws, the thread is freed and the error is logged with a "StopServer erro: "
  // prefix.
  EXPECT_EQ(events.back(), "server freed 443");
  EXPECT_EQ(Log(), L("Iniciando servidor socket.") + L("StopServer erro: socket preso"));
}

TEST_F(ServiceTest, DestroyStopsTheServerAndFreesDmSitefButNotThePrintQueue) {
  auto service = MakeService();
  service->ServiceCreate();
  ASSERT_TRUE(service->ServiceStart());
  events.clear();
  service->ServiceDestroy();
  // Destroy stops and frees the server, then frees the data module, but keeps the queue; the queue
  // is freed only with the service object, and its field is still set then.
  EXPECT_EQ(events, (Events{"server stopped 443", "server freed 443", "dm freed"}));
  EXPECT_EQ(service->DmSitef(), nullptr);
  EXPECT_TRUE(service->PrintQueueRunning());
  events.clear();
  service.reset();
  EXPECT_EQ(events, (Events{"queue freed, field set"}));
}

TEST_F(ServiceTest, BlankMessageWritesAnEmptyLineAndPrintQueueLogPrefixes) {
  auto service = MakeService(false);
  // A whitespace-only message writes a bare newline without a timestamp.
  EXPECT_TRUE(service->GravaLog("   "));
  service->PrintQueueLog("Imprimindo arquivo x.pdf");
  // LogFunc returns a callable that writes the text without a prefix and reports true.
  EXPECT_TRUE(service->LogFunc()("via subsystem"));
  EXPECT_EQ(Log(), "\n" + L("[Impressora] Imprimindo arquivo x.pdf") + L("via subsystem"));
}

TEST_F(ServiceTest, ExecuteTurnsEveryHundredMillisecondsUntilTerminated) {
  auto service = MakeService(false);
  std::vector<std::chrono::milliseconds> turns;
  // The callback gets a 100ms turn each time; the third call returns false, since size 3 is not
  // below 3, so exactly three turns run.
  service->ServiceExecute([&](std::chrono::milliseconds turn) {
    turns.push_back(turn);
    return turns.size() < 3;
  });
  EXPECT_EQ(turns, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(100)));
}

}  // namespace
