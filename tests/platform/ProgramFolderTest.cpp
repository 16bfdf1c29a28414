/*
 * Tests finding the running executable's folder and choosing the program folder from a --home
 * option. The chosen folder is made absolute and normalised and ends in one slash. Without the
 * option the executable's folder is used.
 */
#include "platform/ProgramFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

TEST(ProgramFolder, ExecutableFolderHoldsThisTest) {
  std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(folder.front(), '/');
  // The folder joined with the executable's file name must give back the full executable path.
  EXPECT_EQ(folder + std::filesystem::path(ExecutablePath()).filename().string(), ExecutablePath());
}

TEST(ProgramFolder, HomeOptionTable) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case { std::vector<std::string> args; std::string expected; };
  const Case cases[] = {
      {{"--home", "/opt/kelvra"}, "/opt/kelvra/"},
      {{"--home", "/opt/kelvra//"}, "/opt/kelvra/"},
      {{"--home=/opt/kelvra/"}, "/opt/kelvra/"},
      {{"--install", "--home", "/srv/a/../b"}, "/srv/b/"},
      {{"--home", "run"}, cwd + "/run/"},
      {{"--home", "/"}, "/"},
      {{}, ExecutableFolder()},
      {{"--homely", "x"}, ExecutableFolder()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ProgramFolderFromArguments(c.args), c.expected);
  }
}

TEST(ProgramFolder, HomeWithoutAFolderIsRefused) {
  // A --home with a missing or empty folder throws instead of falling back to the default.
  EXPECT_THROW(ProgramFolderFromArguments({"--home"}), std::invalid_argument);
  EXPECT_THROW(ProgramFolderFromArguments({"--home="}), std::invalid_argument);
  EXPECT_THROW(ProgramFolderFromArguments({"--home", ""}), std::invalid_argument);
}
