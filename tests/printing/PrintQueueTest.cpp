/*
 * Drives TPrintQueue against a shell script that is written into a temporary folder in place of
 * the real print program. The script records each call's arguments and exits with scripted codes,
 * or sleeps. The fixture gathers log lines under a mutex. Because the queue prints on its own
 * thread, each test first polls the log for expected prefixes and only then reads calls.txt to
 * learn what every run received. The cases cover arrival order and file deletion, exit codes and
 * the retry without print settings, killing a hung run, failures that reach only the log, shutdown
 * behaviour, and a log callback that throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../support/TempDir.h"
#include "printing/PrintQueue.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Stands in for pdfprint: appends its arguments (one per line, then "--") to calls.txt and exits
// with the first code listed in codes.txt (0 when none is left). When sleep.txt lists a time it
// becomes that sleep instead (and ends with 0), so a kill ends it for good.
const char* kFakeProgram = R"(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a" >> "$d/calls.txt"; done
echo -- >> "$d/calls.txt"
if [ -s "$d/sleep.txt" ]; then s=$(head -n 1 "$d/sleep.txt"); sed -i 1d "$d/sleep.txt"; exec sleep "$s"; fi
code=0
if [ -s "$d/codes.txt" ]; then code=$(head -n 1 "$d/codes.txt"); sed -i 1d "$d/codes.txt"; fi
exit "$code"
)";

class PrintQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script lives in the temporary folder because it finds calls.txt, codes.txt and sleep.txt
    // through its own dirname.
    program = dir.File("pdfprint");
    TempDir::Write(program, kFakeProgram);
    ::chmod(program.c_str(), 0755);
  }

  std::unique_ptr<TPrintQueue> MakeQueue(const std::string& programPath = "") {
    // An empty path selects the fake script; FailuresOnlyReachTheLog passes a program that does
    // not exist.
    auto q = std::make_unique<TPrintQueue>(programPath.empty() ? program : programPath, "Recibo",
                                           [this](const std::string& m) {
                                             // The callback runs on the queue's worker thread
                                             // while the test thread reads the log, so both sides
                                             // take logLock.
                                             std::lock_guard<std::mutex> lock(logLock);
                                             log.push_back(m);
                                           });
    // The first limit bounds a single run; HungProgramIsKilled lowers it to 300ms to force a kill.
    q->SetTimeLimits(10s, 5s, 0ms);
    return q;
  }

  std::string NewFile(const std::string& name, const std::string& content = "%PDF-1.4\n") {
    const std::string path = dir.File(name);
    TempDir::Write(path, content);
    return path;
  }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(logLock);
    return log;
  }
  int CountLog(const std::string& prefix) {
    int n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test, so only whole prefixes are counted.
    for (const auto& line : Log()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool WaitForLog(const std::string& prefix, int count = 1) {
    // Polls every 10ms for at most 20s and returns false instead of hanging, so a stuck queue
    // fails the ASSERT.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (CountLog(prefix) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The argument lists the fake program received, one per run.
  std::vector<std::vector<std::string>> Runs() {
    // Starts with one empty run, and each "--" opens the next one, so the final "--" leaves an
    // empty trailing run that pop_back drops; for example "a\n--\nb\n--\n" gives [[a],[b],[]] and
    // then [[a],[b]].
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream in(TempDir::Read(dir.File("calls.txt")));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") runs.emplace_back();
      else runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
  }

  TempDir dir;
  std::string program;
  std::mutex logLock;
  std::vector<std::string> log;
};

TEST_F(PrintQueueTest, PrintsInArrivalOrderAndDeletesEachFile) {
  auto q = MakeQueue();
  // The mixed-case extensions show that the pdf type is recognised whatever the case.
  const std::string a = NewFile("a.pdf"), b = NewFile("B.PDF"), c = NewFile("c.Pdf");
  q->AddToQueue(a);
  q->AddToQueue(b);
  q->AddToQueue(c);
  q->Start();
  ASSERT_TRUE(WaitForLog("Impressão concluída: ", 3));
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  const std::string files[] = {a, b, c};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_EQ(runs[i].size(), 9u);
    EXPECT_EQ(runs[i][0], "-print-to");
    EXPECT_EQ(runs[i][1], "Recibo");
    EXPECT_EQ(runs[i][2], "-print-settings");
    EXPECT_EQ(runs[i][3], "fit");
    EXPECT_EQ(runs[i][4], "-silent");
    EXPECT_EQ(runs[i][5], "-exit-when-done");
    EXPECT_EQ(runs[i][6], "-data-dir");
    // Each run gets its own data folder whose name ends in 32 uppercase hex digits, and the folder
    // is gone once the run ends.
    EXPECT_TRUE(std::regex_match(runs[i][7], std::regex(".*/SumatraPDF_[0-9A-F]{32}"))) << runs[i][7];
    EXPECT_FALSE(fs::exists(runs[i][7]));
    EXPECT_EQ(runs[i][8], files[i]);
    EXPECT_FALSE(fs::exists(files[i]));
  }
  EXPECT_NE(runs[0][7], runs[1][7]);
  // Destroying the queue joins its thread, which is why the two closing log lines can be checked
  // right after.
  q.reset();
  const auto lines = Log();
  EXPECT_EQ(lines.front(), "Fila de impressão criada");
  EXPECT_EQ(lines[1], "Arquivo adicionado na fila: " + a);
  EXPECT_EQ(lines[lines.size() - 2], "Finalizando fila de impressão");
  EXPECT_EQ(lines.back(), "Thread de impressão finalizada");
  EXPECT_EQ(CountLog("Erro"), 0);
}

TEST_F(PrintQueueTest, ExitCodesAndTheRetryWithoutPrintSettings) {
  struct Case {
    std::string settings;
    std::string codes;
    size_t runs;
    bool secondHasSettings;
    int warnings;
    std::string error;  // expected error line prefix, empty for none
  };
  // With "noscale", exit code 3 causes one retry without -print-settings and logs one warning, and
  // a second 3 is then an error. Blank settings send no -print-settings, so 3 is a plain error.
  // With "fit", code 2 is not an error and code 5 is an error without any retry.
  const Case cases[] = {
      {"noscale", "3\n0\n", 2, false, 1, ""},
      {"noscale", "3\n3\n", 2, false, 1, "Processo encerrado com erro (ExitCode: 3)\r\nCmd: \""},
      {"  ", "3\n", 1, false, 0, "Processo encerrado com erro (ExitCode: 3)\r\nCmd: \""},
      {"fit", "2\n", 1, false, 0, ""},
      {"fit", "5\n", 1, false, 0, "Processo encerrado com erro (ExitCode: 5)\r\nCmd: \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("settings '" + c.settings + "' codes " + c.codes);
    // Clearing calls.txt and the log keeps each case's Runs and CountLog free of the earlier
    // cases.
    fs::remove(dir.File("calls.txt"));
    TempDir::Write(dir.File("codes.txt"), c.codes);
    {
      std::lock_guard<std::mutex> lock(logLock);
      log.clear();
    }
    auto q = MakeQueue();
    q->SetPrintSettings(c.settings);
    q->Start();
    // The queue is started before the file arrives, so the test covers adding to a running queue.
    const std::string f = NewFile("x.pdf");
    q->AddToQueue(f);
    ASSERT_TRUE(WaitForLog("Impressão concluída: "));
    q.reset();
    const auto runs = Runs();
    ASSERT_EQ(runs.size(), c.runs);
    const bool firstHasSettings = std::find(runs[0].begin(), runs[0].end(), "-print-settings") != runs[0].end();
    EXPECT_EQ(firstHasSettings, c.settings == "noscale" || c.settings == "fit");
    if (c.runs > 1) {
      EXPECT_EQ(std::find(runs[1].begin(), runs[1].end(), "-print-settings") != runs[1].end(), c.secondHasSettings);
    }
    EXPECT_EQ(CountLog("Aviso: SumatraPDF retornou ExitCode 3 para -print-settings (\"noscale\"). Repetindo sem "
                       "-print-settings."),
              c.warnings);
    if (c.error.empty()) {
      EXPECT_EQ(CountLog("Processo encerrado com erro"), 0);
    } else {
      EXPECT_EQ(CountLog(c.error), 1);
      for (const auto& line : Log()) {
        if (line.rfind(c.error, 0) == 0) {
          // The command line as logged leaves out the settings exactly when the run did.
          EXPECT_EQ(line.find("-print-settings") != std::string::npos, c.runs == 1 && c.settings == "fit");
          EXPECT_NE(line.find("\r\nData-dir: "), std::string::npos);
        }
      }
    }
    // The file is deleted whether the job succeeded, was retried or failed.
    EXPECT_FALSE(fs::exists(f));
  }
}

TEST_F(PrintQueueTest, HungProgramIsKilledAndTheFileDeletedAnyway) {
  // The script execs sleep 30, and the 300ms limit ends it first; the job is still reported as
  // completed.
  TempDir::Write(dir.File("sleep.txt"), "30\n");
  auto q = MakeQueue();
  q->SetTimeLimits(300ms, 5s, 0ms);
  q->Start();
  const std::string f = NewFile("slow.pdf");
  q->AddToQueue(f);
  ASSERT_TRUE(WaitForLog("Impressão concluída: "));
  EXPECT_EQ(CountLog("Timeout aguardando SumatraPDF.\r\nCmd: "), 1);
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(PrintQueueTest, FailuresOnlyReachTheLog) {
  struct Case {
    std::string file;
    std::string expectedLog;
    bool fileStays;
  };
  // The program path does not exist, so every print attempt fails.
  auto q = MakeQueue(dir.File("no-such-program"));
  q->Start();
  // An unsupported type is logged and left on disk, while failed pdf and gdi jobs are deleted; the
  // gdi job fails at finding the printer.
  const Case cases[] = {
      {NewFile("notes.txt"), "ERRO: Tipo de arquivo não suportado.", true},
      // A file whose job failed holds receipt data all the same: deleted.
      {NewFile("doc.pdf"), "Erro ao imprimir " + dir.File("doc.pdf") + " - ", false},
      {NewFile("r.gdi", "<receipt/>"), "Erro ao imprimir " + dir.File("r.gdi") + " - Impressora nao encontrada: \"Recibo\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Waits up to 2000 × 10ms for either a completed line or an error line to be added.
    const int before = CountLog("Impressão concluída: ") + CountLog("Erro ao imprimir ");
    q->AddToQueue(c.file);
    for (int i = 0; i < 2000 && CountLog("Impressão concluída: ") + CountLog("Erro ao imprimir ") == before; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(CountLog(c.expectedLog), 1);
    EXPECT_EQ(fs::exists(c.file), c.fileStays);
  }
  // A missing file is refused inside AddToQueue itself, so its log line is present at once and
  // nothing is queued.
  q->AddToQueue(dir.File("missing.pdf"));
  EXPECT_EQ(CountLog("Arquivo não encontrado: " + dir.File("missing.pdf")), 1);
  EXPECT_TRUE(q->QueuedFiles().empty());
}

TEST_F(PrintQueueTest, DestroyWaitsForTheCurrentJobAndLeavesTheRestOnDisk) {
  // A one-second sleep keeps the first job running while the queue is destroyed.
  TempDir::Write(dir.File("sleep.txt"), "1\n");
  auto q = MakeQueue();
  q->Start();
  const std::string a = NewFile("a.pdf"), b = NewFile("b.pdf");
  q->AddToQueue(a);
  q->AddToQueue(b);
  ASSERT_TRUE(WaitForLog("Iniciando impressão: " + a));
  // The destructor waits for the running job but does not start b, so b stays on disk.
  q.reset();
  EXPECT_EQ(CountLog("Impressão concluída: " + a), 1);
  EXPECT_EQ(CountLog("Iniciando impressão: " + b), 0);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_EQ(Log().back(), "Thread de impressão finalizada");
}

TEST_F(PrintQueueTest, FilesAddedWhileBusyAreNotLostAndAThrowingLogIsHarmless) {
  // Each run sleeps 0.3s while a file arrives every 50ms, so most files are added while another
  // job is still printing.
  TempDir::Write(dir.File("sleep.txt"), "0.3\n");
  std::atomic<int> calls{0};
  TPrintQueue q(program, "Recibo", [&](const std::string& m) {
    ++calls;
    {
      std::lock_guard<std::mutex> lock(logLock);
      log.push_back(m);
    }
    // Every log call throws; printing all five files in order and more than ten calls show the
    // queue carries on.
    throw std::runtime_error("log full");
  });
  q.SetTimeLimits(10s, 5s, 0ms);
  q.Start();
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(NewFile("f" + std::to_string(i) + ".pdf"));
    q.AddToQueue(files.back());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(WaitForLog("Impressão concluída: ", 5));
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 5u);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(runs[i].back(), files[i]);
  EXPECT_GT(calls.load(), 10);
}

// Without Start no worker thread exists, so the file stays queued and on disk, and the log has no
// thread-finished line. The defaults are "fit" settings and a zero cooldown.
TEST(PrintQueueNotStarted, DestroyWithoutStartLeavesQueuedFiles) {
  TempDir dir;
  const std::string f = dir.File("a.pdf");
  TempDir::Write(f, "%PDF");
  std::vector<std::string> lines;
  {
    TPrintQueue q(dir.File("pdfprint"), "x", [&](const std::string& m) { lines.push_back(m); });
    EXPECT_EQ(q.PrintSettings(), "fit");
    EXPECT_EQ(q.CooldownMs(), 0);
    q.AddToQueue(f);
    EXPECT_EQ(q.QueuedFiles(), std::vector<std::string>{f});
  }
  EXPECT_TRUE(fs::exists(f));
  EXPECT_EQ(lines, (std::vector<std::string>{"Fila de impressão criada", "Arquivo adicionado na fila: " + f,
                                             "Finalizando fila de impressão"}));
}

}  // namespace
