#pragma once
// A data module in a temporary program folder with a settable clock and a captured log.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "platform/IniFile.h"
#include "tef/DmSitef.h"

class DmSitefFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("kelvra-dm-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ini = std::make_unique<IniFile>((folder / "SvcKelvraSiTef.ini").string());
    dm = std::make_unique<TDmSitef>(
        folder.string(), *ini, [this](const std::string& line) { log.push_back(line); return true; },
        Clock());
  }
  void TearDown() override {
    dm.reset();
    std::filesystem::remove_all(folder);
  }

  // Routes `text` from `conn` and returns what was sent back to it.
  std::vector<std::string> Route(const std::string& text, FakeConnection& c) {
    c.sent.clear();
    dm->RouteTargeting(text, c);
    return c.sent;
  }
  std::vector<std::string> Route(const std::string& text) { return Route(text, conn); }

  static std::string Error(const std::string& text) { return TDmSitef::BuildErrorMessage(text); }

  std::string OpenSession() {
    const std::string id = TDmSitef::GenerateUUID();
    dm->SessionList().AddItem(id, dm->SessionList().ExpirationFromNow(), &conn);
    return id;
  }

  // The wall clock reads `now`, the monotonic clock `elapsed`; tests move either.
  TClock Clock() {
    return TClock{[this] { return ToTimePoint(now); },
                  [this] { return std::chrono::steady_clock::time_point(elapsed); }};
  }

  std::filesystem::path folder;
  TDateTime now = EncodeDateTime(2025, 6, 1, 10, 0, 0, 0);
  std::chrono::milliseconds elapsed{0};
  std::vector<std::string> log;
  std::unique_ptr<IniFile> ini;
  std::unique_ptr<TDmSitef> dm;
  FakeConnection conn;
};
