/*
 * Tests the service log, which writes time-stamped lines to one file per day inside a folder per
 * month. It escapes line breaks, keeps concurrent writers from interleaving, creates files with
 * mode 0640 and can copy each line to a mirror descriptor. It also tests the check of whether
 * stderr is the journal and the path of the daily TEF log. The fixture's clock is a lambda that
 * reads the now field, so a test moves time by assigning to now.
 */
#include "platform/ServiceLog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace {

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class ServiceLogTest : public ::testing::Test {
 protected:
  // LC_TIME is set to C so month names in folder paths come out as January-2025.
  void SetUp() override { std::setlocale(LC_TIME, "C"); }

  TempDir dir;
  // The stamp shows whole seconds, 14:05:09, without the 700 ms.
  TDateTime now = EncodeDateTime(2025, 1, 31, 14, 5, 9, 700);
  // dir must be declared before log, which uses its folder. The clock reads now on every Write, so
  // changing now between writes changes the file chosen.
  TServiceLog log{dir.Folder(), "KelvraSiTefService", [this] { return now; }};
};

TEST_F(ServiceLogTest, FileNameAndLineFormat) {
  // Path layout: Log, then month name and year, then the service name and the day as dd-mm-yyyy.
  EXPECT_EQ(log.FilePathAt(now), dir.Folder() + "Log/January-2025/KelvraSiTefService 31-01-2025.log");
  struct Case { const char* message; const char* line; };
  const Case cases[] = {
      {"O serviço foi inciado.", "[31/01/2025 14:05:09] O serviço foi inciado."},
      {"  kept as is  ", "[31/01/2025 14:05:09]   kept as is  "},
      {"", ""},
      {"   ", ""},
      {" \t \r", ""},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(log.Write(c.message));
    expected += std::string(c.line) + "\n";
  }
  EXPECT_EQ(TempDir::Read(log.FilePathAt(now)), expected);
}

TEST_F(ServiceLogTest, LineBreaksInsideATextCannotForgeLines) {
  struct Case { const char* message; const char* line; };
  const Case cases[] = {
      {"Token de sessão recusado: algoritmo recusado: x\r\n[31/01/2025 14:05:09] O serviço foi parado.",
       "[31/01/2025 14:05:09] Token de sessão recusado: algoritmo recusado: x\\r\\n[31/01/2025 14:05:09] O serviço foi parado."},
      {"a\nb", "[31/01/2025 14:05:09] a\\nb"},
      {"a\rb", "[31/01/2025 14:05:09] a\\rb"},
      {"fim\n", "[31/01/2025 14:05:09] fim\\n"},
      {"tab\tkept", "[31/01/2025 14:05:09] tab\tkept"},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(log.Write(c.message));
    expected += std::string(c.line) + "\n";
  }
  const std::string written = TempDir::Read(log.FilePathAt(now));
  EXPECT_EQ(written, expected);
  // The line count confirms one physical line per message.
  EXPECT_EQ(LinesOf(written).size(), std::size(cases));
}

TEST_F(ServiceLogTest, NewMonthOpensANewFolderAndNewDayANewFile) {
  ASSERT_TRUE(log.Write("janeiro"));
  // After midnight into February the write goes to a new month folder and a new day file, and each
  // file holds only its own line.
  now = EncodeDateTime(2025, 2, 1, 0, 0, 1, 0);
  ASSERT_TRUE(log.Write("fevereiro"));
  now = EncodeDateTime(2025, 2, 2, 8, 0, 0, 0);
  ASSERT_TRUE(log.Write("dia 2"));
  EXPECT_EQ(TempDir::Read(dir.Folder() + "Log/January-2025/KelvraSiTefService 31-01-2025.log"),
            "[31/01/2025 14:05:09] janeiro\n");
  EXPECT_EQ(TempDir::Read(dir.Folder() + "Log/February-2025/KelvraSiTefService 01-02-2025.log"),
            "[01/02/2025 00:00:01] fevereiro\n");
  EXPECT_EQ(TempDir::Read(dir.Folder() + "Log/February-2025/KelvraSiTefService 02-02-2025.log"),
            "[02/02/2025 08:00:00] dia 2\n");
}

TEST_F(ServiceLogTest, MonthFolderIsRecreatedWhenRemoved) {
  ASSERT_TRUE(log.Write("one"));
  // The next write creates the removed folders again, and the earlier line is gone with the old
  // file.
  std::filesystem::remove_all(dir.Folder() + "Log");
  ASSERT_TRUE(log.Write("two"));
  EXPECT_EQ(TempDir::Read(log.FilePathAt(now)), "[31/01/2025 14:05:09] two\n");
}

TEST_F(ServiceLogTest, FailureReturnsFalseWithoutThrowing) {
  // A file named Log where the folder belongs makes the write fail. A clock that throws also
  // fails; in both cases Write returns false.
  TempDir::Write(dir.File("Log"), "a file where the folder should be");
  EXPECT_FALSE(log.Write("lost"));
  TServiceLog throwingClock(dir.Folder(), "X", []() -> TDateTime { throw std::runtime_error("clock"); });
  EXPECT_FALSE(throwingClock.Write("lost"));
}

TEST_F(ServiceLogTest, ConcurrentWritersNeitherInterleaveNorLoseLines) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      // Long lines make a torn write visible.
      const std::string pad(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        if (!log.Write("t" + std::to_string(t) + " i" + std::to_string(i) + " " + pad)) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  auto lines = LinesOf(TempDir::Read(log.FilePathAt(now)));
  // 8 threads times 200 lines gives 1600 lines, each whole and each different.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    int t = -1, i = -1;
    // sscanf takes the thread and index back out of the line. The full line is then rebuilt from
    // them, so it can contain no bytes from another thread.
    ASSERT_EQ(std::sscanf(line.c_str(), "[31/01/2025 14:05:09] t%d i%d", &t, &i), 2) << line;
    ASSERT_EQ(line, "[31/01/2025 14:05:09] t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                        std::string(300, static_cast<char>('a' + t)));
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), lines.size());
}

// Modes of files created under a umask that would allow more, restored afterwards.
mode_t CreatedMode(const std::function<void()>& create, const std::string& path) {
  // Umask 022 clears only the group and other write bits, so the 0640 seen afterwards comes from
  // the mode the log code sets.
  mode_t old = ::umask(022);
  create();
  ::umask(old);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(ServiceLogTest, LogFilesAreCreatedReadableByOwnerAndGroupOnly) {
  EXPECT_EQ(CreatedMode([&] { log.Write("recibo"); }, log.FilePathAt(now)), 0640u);
  std::string other = dir.File("TEF-31-01-2025.log");
  EXPECT_EQ(CreatedMode([&] { EXPECT_TRUE(AppendToLogFile(other, "a\n")); }, other), 0640u);
  EXPECT_TRUE(AppendToLogFile(other, "b\n"));
  EXPECT_EQ(TempDir::Read(other), "a\nb\n");
  // AppendToLogFile does not create missing folders; it returns false.
  EXPECT_FALSE(AppendToLogFile(dir.File("missing/x.log"), "c\n"));
}

TEST_F(ServiceLogTest, MirrorGetsEveryLineWithoutItsTimeStamp) {
  std::string mirrorFile = dir.File("mirror");
  int fd = ::open(mirrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // MirrorTo sets the descriptor and Mirrored reports whether one is set. MirrorTo(-1) turns
  // mirroring off.
  EXPECT_FALSE(log.Mirrored());
  log.Write("before");
  log.MirrorTo(fd);
  EXPECT_TRUE(log.Mirrored());
  for (const char* text : {"O serviço foi inciado.", "   ", "a\nb"}) log.Write(text);
  log.MirrorTo(-1);
  log.Write("after");
  ::close(fd);
  // The mirror gets only the two non-blank lines written while it was set, without stamps but with
  // the same escaping. The log file has all five lines, including the empty one.
  EXPECT_EQ(TempDir::Read(mirrorFile), "O serviço foi inciado.\na\\nb\n");
  EXPECT_EQ(LinesOf(TempDir::Read(log.FilePathAt(now))).size(), 5u);
}

// JOURNAL_STREAM holds a device:inode pair. Only a value equal to stderr's own pair from fstat
// counts, and an unset, empty, unparsable or different value gives false.
TEST(JournalStream, StderrIsTheJournalOnlyWhenDeviceAndInodeMatch) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case { const char* value; bool journal; };
  const Case cases[] = {{nullptr, false}, {"", false}, {"garbage", false}, {"1:1", false}, {mine.c_str(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("JOURNAL_STREAM", c.value, 1);
    else unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(StderrIsJournal(), c.journal);
  }
  unsetenv("JOURNAL_STREAM");
}

TEST(TefLogFile, PathIsNamedForTheMonthAndDayAndItsFoldersExist) {
  TempDir dir;
  std::string path = PrepareTefLogFile(dir.Folder(), EncodeDateTime(2025, 3, 7, 23, 59, 0, 0));
  // The TEF log uses a numeric mm-yyyy month folder, where the service log uses the month's name.
  EXPECT_EQ(path, dir.Folder() + "Log/03-2025/TEF-07-03-2025.log");
  EXPECT_TRUE(std::filesystem::is_directory(dir.Folder() + "Log/03-2025"));
}

TEST(TefLogFile, MissingProgramFolderStillGivesThePath) {
  TempDir dir;
  std::string folder = dir.Folder() + "absent/";
  // When the program folder does not exist, the path is still returned and no folder is created.
  EXPECT_EQ(PrepareTefLogFile(folder, EncodeDate(2025, 12, 1)), folder + "Log/12-2025/TEF-01-12-2025.log");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
