/*
 * Tests an INI file reader and writer that reads the file again on every call and matches section
 * and key names without regard to case. On a write it changes only the affected lines, keeping
 * comments, line endings and the file mode. The fixture gives each test a fresh temporary folder,
 * a file path in it and one IniFile on that path. Given sets the file's text and Content reads it
 * back. A write that would produce a line that could not be read back is refused with an
 * exception.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir must come before path and path before
  // ini, since each is built from the one above it.
  TempDir dir;
  std::string path = dir.File("SvcKelvraSiTef.ini");
  IniFile ini{path};

  void Given(const std::string& content) { TempDir::Write(path, content); }
  std::string Content() const { return TempDir::Read(path); }
};

TEST_F(IniFileTest, ReadStringTable) {
  // Each line of this text tests one parsing rule that the table below checks.
  Given(
      "; comment=not a key\n"
      "outside=ignored\n"
      "[sitef]\n"
      "server_port = 8443 \n"
      "printer=  Elgin i9  \n"
      "quoted=\"  spaced  \"\n"
      "single='x'\n"
      "half=\"x\n"
      "empty=\n"
      "eq=a=b\n"
      "dup=first\n"
      "dup=second\n"
      "crlf=yes\r\n"
      "[ Other ]\n"
      "k=v\n"
      "[SITEF]\n"
      "late=from second copy\n");
  struct Case { const char* section; const char* key; const char* expected; };
  // Values are trimmed of spaces unless they sit inside a matching pair of double or single
  // quotes, and a lone opening quote stays in the value. Only the first = splits the key from the
  // value, the first of two duplicate keys wins and a trailing CR is dropped. Keys before any
  // section, and comment lines, are never found.
  const Case cases[] = {
      {"sitef", "server_port", "8443"},
      {"Sitef", "SERVER_PORT", "8443"},
      {"sitef", "printer", "Elgin i9"},
      {"sitef", "quoted", "  spaced  "},
      {"sitef", "single", "x"},
      {"sitef", "half", "\"x"},
      {"sitef", "empty", ""},
      {"sitef", "eq", "a=b"},
      {"sitef", "dup", "first"},
      {"sitef", "crlf", "yes"},
      {"other", "k", "v"},
      {"sitef", "k", "<def>"},
      {"sitef", "late", "<def>"},  // only the first copy of a section counts
      {"sitef", "outside", "<def>"},
      {"", "outside", "<def>"},
      {"sitef", "; comment", "<def>"},
      {"missing", "server_port", "<def>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected);
  }
}

TEST_F(IniFileTest, MissingFileGivesDefaults) {
  EXPECT_EQ(ini.ReadString("sitef", "printer", "def"), "def");
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 7), 7);
  EXPECT_TRUE(ini.ReadBool("Sitef", "qrcode_on_pinpad", true));
  EXPECT_FALSE(ini.SectionExists("sitef"));
  EXPECT_FALSE(ini.ValueExists("sitef", "printer"));
  EXPECT_EQ(ini.FileName(), path);
}

TEST_F(IniFileTest, ReadIntegerAndBoolTable) {
  struct Case { const char* text; int asInteger; bool asBool; };
  // Worked examples: $10 is hex and gives 16, and 2147483648 is one past the 32-bit maximum, so it
  // gives the default -1. Fractions and trailing text also give the default. Surrounding quotes
  // are stripped before the number is parsed.
  const Case cases[] = {
      {"8443", 8443, true},  {"0", 0, false},          {"-5", -5, true},
      {"+12", 12, true},     {"abc", -1, true},        {"12abc", -1, true},
      {"", -1, true},        {"0x1F", 31, true},       {"$10", 16, true},
      {"1.5", -1, true},     {"2147483647", 2147483647, true},
      {"2147483648", -1, true}, {"-2147483648", -2147483647 - 1, true},
      {"true", -1, true},    {"-", -1, true},          {"\"7\"", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Given(std::string("[sitef]\nv=") + c.text + "\n");
    EXPECT_EQ(ini.ReadInteger("sitef", "v", -1), c.asInteger);
    EXPECT_EQ(ini.ReadBool("sitef", "v", true), c.asBool);
  }
  Given("[sitef]\nv=abc\n");
  // With default false, text that is not a number reads as false, so for such text ReadBool gives
  // back the default.
  EXPECT_FALSE(ini.ReadBool("sitef", "v", false));
}

// Nothing is cached between calls, so each read sees the current file, and a deleted file gives
// the default.
TEST_F(IniFileTest, EveryReadSeesTheFileAsItIsNow) {
  Given("[sitef]\nserver_port=8443\n");
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), 8443);
  Given("[sitef]\nserver_port=9443\n");
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), 9443);
  std::remove(path.c_str());
  EXPECT_EQ(ini.ReadInteger("sitef", "server_port", 0), 0);
}

TEST_F(IniFileTest, WriteChangesOneLineAndKeepsTheRest) {
  const std::string before =
      "; Kelvra settings\n"
      "[sitef]\n"
      "server_port=443\n"
      "  ; keep me\n"
      "printer=Elgin\n"
      "\n"
      "[other]\n"
      "a = 1\n";
  Given(before);
  ini.WriteInteger("SITEF", "Server_Port", 8443);
  // The key keeps its line and position but takes the spelling passed to the write, while the
  // section line keeps its own spelling.
  EXPECT_EQ(Content(),
            "; Kelvra settings\n"
            "[sitef]\n"
            "Server_Port=8443\n"
            "  ; keep me\n"
            "printer=Elgin\n"
            "\n"
            "[other]\n"
            "a = 1\n");
  ini.WriteBool("sitef", "need_update", true);
  ini.WriteString("new", "version", "1.2.3");
  // A new key goes after the section's last key line and before the blank line that ends the
  // section. A new section is added at the end after a blank line.
  EXPECT_EQ(Content(),
            "; Kelvra settings\n"
            "[sitef]\n"
            "Server_Port=8443\n"
            "  ; keep me\n"
            "printer=Elgin\n"
            "need_update=1\n"
            "\n"
            "[other]\n"
            "a = 1\n"
            "\n"
            "[new]\n"
            "version=1.2.3\n");
  ini.WriteBool("sitef", "need_update", false);
  // Booleans are written as 1 and 0.
  EXPECT_EQ(ini.ReadString("sitef", "need_update", ""), "0");
  EXPECT_FALSE(ini.ReadBool("sitef", "need_update", true));
}

TEST_F(IniFileTest, WriteKeepsCrLfAndAFileWithoutFinalLineBreak) {
  Given("[a]\r\nx=1\r\ny=2");
  ini.WriteString("a", "z", "3");
  // The missing final line break is added before appending, and the new line uses the file's CRLF
  // ending.
  EXPECT_EQ(Content(), "[a]\r\nx=1\r\ny=2\r\nz=3\r\n");
  EXPECT_EQ(ini.ReadString("a", "y", ""), "2");
  EXPECT_EQ(ini.ReadString("a", "z", ""), "3");
}

TEST_F(IniFileTest, WriteCreatesAMissingFileReadableOnlyByTheOwner) {
  ini.WriteString("security", "jwt_secret", "s3cr3t");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A write into a missing file creates it with owner-only permissions 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Content(), "[security]\njwt_secret=s3cr3t\n");
}

TEST_F(IniFileTest, WriteKeepsTheModeOfAnExistingFile) {
  Given("[a]\nx=1\n");
  ::chmod(path.c_str(), 0640);
  ini.WriteString("a", "x", "2");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The write keeps the 0640 set above instead of applying the 0600 used for new files.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IniFileTest, WriteRefusesWhatCouldNotBeReadBack) {
  Given("[a]\nx=1\n");
  struct Case { const char* name; std::string section, key, value; };
  // Each case would produce a file that reads back differently, so each throws invalid_argument.
  const Case cases[] = {
      {"LF in value", "a", "x", "1\n[b]"},
      {"CR in value", "a", "x", "1\r"},
      {"NUL in value", "a", "x", std::string("1\0b", 3)},
      {"LF in key", "a", "x\ny", "1"},
      {"CR in section", "a\r", "x", "1"},
      {"empty section", "", "x", "1"},
      {"bracket in section", "a]b", "x", "1"},
      {"empty key", "a", " ", "1"},
      {"equals in key", "a", "x=y", "1"},
      {"comment key", "a", ";x", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), std::invalid_argument);
  }
  // After all the refusals the file is byte for byte as it was, so nothing was partly written.
  EXPECT_EQ(Content(), "[a]\nx=1\n");
}

TEST_F(IniFileTest, WriteIntoAMissingFolderThrows) {
  IniFile nowhere(dir.File("no/such/folder/x.ini"));
  // A failure to create the file is reported with runtime_error, not by a return value.
  EXPECT_THROW(nowhere.WriteString("a", "b", "c"), std::runtime_error);
}

TEST_F(IniFileTest, DeleteKeyAndEraseSection) {
  Given(
      "[a]\n"
      "x=1\n"
      "X=again\n"
      "y=2\n"
      "\n"
      "; about b\n"
      "[b]\n"
      "z=3\n"
      "[A]\n"
      "x=copy\n");
  // The delete removes every case-insensitive match in every copy of the section: x and X in [a],
  // and x in [A], which is left empty.
  ini.DeleteKey("A", "x");
  EXPECT_FALSE(ini.ValueExists("a", "x"));
  EXPECT_TRUE(ini.ValueExists("a", "y"));
  EXPECT_EQ(Content(), "[a]\ny=2\n\n; about b\n[b]\nz=3\n[A]\n");

  // The erase removes [a] through its blank line, and the later [A] too. It keeps the comment line
  // before [b].
  ini.EraseSection("a");
  EXPECT_FALSE(ini.SectionExists("a"));
  EXPECT_TRUE(ini.SectionExists("B"));
  EXPECT_EQ(Content(), "; about b\n[b]\nz=3\n");

  const std::string unchanged = Content();
  // Deleting a key or section that is absent leaves the file unchanged.
  ini.DeleteKey("b", "nothing");
  ini.EraseSection("nothing");
  EXPECT_EQ(Content(), unchanged);
}

TEST_F(IniFileTest, DeletingFromAMissingFileDoesNotCreateIt) {
  // A delete on a missing file does nothing and creates no file.
  ini.DeleteKey("a", "b");
  ini.EraseSection("a");
  struct stat st{};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST_F(IniFileTest, ConcurrentWritersOfOneObjectLoseNoKey) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this, t] {
      // Four threads write ten keys each through the same object, and all 40 keys must be there
      // afterwards. Each write reads and rewrites the whole file, so concurrent writes must not
      // lose one another's keys.
      for (int i = 0; i < 10; ++i) ini.WriteInteger("s", "k" + std::to_string(t) + "_" + std::to_string(i), i);
    });
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) {
      // The trace label packs thread and index, for example 203 for thread 2, key 3.
      SCOPED_TRACE(t * 100 + i);
      EXPECT_EQ(ini.ReadInteger("s", "k" + std::to_string(t) + "_" + std::to_string(i), -1), i);
    }
}

}  // namespace
