/*
 * Checks how version text becomes four numbers, how two sets of numbers compare, and how a
 * library's version is read from its file name. The table tests pass text straight to
 * ReadVersionNumbers and IsNewerVersion. The fixture tests make real files and symbolic links in a
 * temporary folder for each test and pass their paths to GetFileVersion. The expectations show
 * that it follows links to the final name and returns kVersionNotFound when that name has no
 * usable version.
 */
#include "tef/FileVersion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(FileVersionTest, ReadVersionNumbers) {
  struct Case {
    std::string text;
    VersionNumbers numbers;
  };
  // Runs of digits are taken in order, and any non-digit separates them. Runs past the fourth are
  // dropped, and missing ones become zero. Empty runs are skipped, so "1..2" gives 1,2,0,0. A
  // number too big for 16 bits keeps its low bits: 70000 - 65536 = 4464. One too big to convert at
  // all becomes 0.
  const Case cases[] = {
      {"1.0.0.29", {1, 0, 0, 29}},
      {"V1.0.0.30-BETA", {1, 0, 0, 30}},
      {"2.5", {2, 5, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"Versão não encontrada", {0, 0, 0, 0}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"70000.1.1.1", {4464, 1, 1, 1}},           // kept as its low 16 bits
      {"99999999999.1.1.1", {0, 1, 1, 1}},        // does not convert: 0
      {"a1b2c3d4", {1, 2, 3, 4}},
      {"1..2", {1, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadVersionNumbers(c.text), c.numbers);
  }
}

TEST(FileVersionTest, OfferedIsNewerOnlyByTheFourthNumber) {
  struct Case {
    std::string installed, offered;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.0.29", "1.0.0.30", true},
      {"1.0.0.29", "1.2.0.29", false},
      {"1.0.0.29", "2.0.0.5", false},
      {"2.0.0.1", "1.0.0.9", false},
      {"1.0.0.29", "V1.0.0.30-BETA", true},
      {"1.9.9.29", "1.0.0.30", true},  // second and third numbers take no part
      {"Versão não encontrada", "0.0.0.1", true},
      {"1.0.0.29", "1.0.0.29", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " <- " + c.offered);
    // The offered version is the first argument and the installed one the second.
    EXPECT_EQ(IsNewerVersion(ReadVersionNumbers(c.offered), ReadVersionNumbers(c.installed)), c.newer);
  }
}

TEST(FileVersionTest, ServiceVersionIsTheBuiltInOne) {
  // ServiceVersion must be the built-in KELVRA_SERVICE_VERSION in its normalised four-number form,
  // and it must read back to the same numbers.
  EXPECT_EQ(ServiceVersion(), FormatVersion(ReadVersionNumbers(KELVRA_SERVICE_VERSION)));
  EXPECT_EQ(ReadVersionNumbers(ServiceVersion()), ReadVersionNumbers(KELVRA_SERVICE_VERSION));
}

class LibraryVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the process id and test name, so parallel runs and different tests
    // never share a folder.
    dir = fs::temp_directory_path() / ("kelvra-fv-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path File(const std::string& name) {
    // One byte is written so that each name exists as a regular file.
    std::ofstream(dir / name) << "x";
    return dir / name;
  }
  fs::path dir;
};

TEST_F(LibraryVersionTest, VersionComesFromTheNameTheLinkResolvesTo) {
  File("libclisitef.so.1.0.0.29");
  // The name asked for resolves through two links, and only the last target carries the version.
  // This means the whole chain must be followed, not just one step.
  fs::create_symlink("libclisitef.so.1.0.0.29", dir / "libclisitef.so.1");
  fs::create_symlink("libclisitef.so.1", dir / "libclisitef.so");
  EXPECT_EQ(GetFileVersion((dir / "libclisitef.so").string()), "1.0.0.29");
}

// A bare name is where the loader would find it, not in the current folder.
TEST_F(LibraryVersionTest, BareNameIsLookedUpInTheLibrarySearchOrder) {
  const fs::path before = fs::current_path();
  // The file is placed in the current folder, so a lookup relative to it would find the file.
  // Getting kVersionNotFound shows that it is not searched there. The old folder is restored
  // before the system-library check.
  fs::current_path(dir);
  File("libkelvra-only-here.so.1.2.3.4");
  EXPECT_EQ(GetFileVersion("libkelvra-only-here.so.1.2.3.4"), kVersionNotFound);
  fs::current_path(before);
  // The C library is in a system folder under its versioned name.
  EXPECT_EQ(GetFileVersion("libc.so.6"), "6.0.0.0");
}

TEST_F(LibraryVersionTest, NamesWithoutAReadableVersion) {
  struct Case {
    std::string name, version;
  };
  // The suffix after ".so." reads as one to four dot-separated numbers, padded with zeros. Five
  // numbers, letters, an empty part, or 70000 give not found. The same 70000 that
  // ReadVersionNumbers truncates to 4464 is refused here.
  const Case cases[] = {
      {"libclisitef.so", kVersionNotFound},        {"libclisitef.so.2", "2.0.0.0"},
      {"libclisitef.so.1.2.3", "1.2.3.0"},          {"libclisitef.so.1.0.0.29.1", kVersionNotFound},
      {"libclisitef.so.1.x", kVersionNotFound},     {"libclisitef.so.70000", kVersionNotFound},
      {"libclisitef.so.1.", kVersionNotFound},      {"libclisitef.so.", kVersionNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFileVersion(File(c.name).string()), c.version);
  }
  // A missing file, a dangling link and a folder with a versioned name also give not found, rather
  // than a version read from the name alone.
  EXPECT_EQ(GetFileVersion((dir / "missing.so.1.0.0.1").string()), kVersionNotFound);
  fs::create_symlink("nowhere.so.1.0.0.1", dir / "dangling.so");
  EXPECT_EQ(GetFileVersion((dir / "dangling.so").string()), kVersionNotFound);
  fs::create_directory(dir / "dir.so.1.0.0.1");
  EXPECT_EQ(GetFileVersion((dir / "dir.so.1.0.0.1").string()), kVersionNotFound);
}

}  // namespace
