/*
 * Drives the /version route through the fixture's Route and compares each reply with one built by
 * the same JSON writer, so member order must match. InstallLibrary plants a versioned library file
 * behind an unversioned symlink and sets PathDLL, so the reported version is taken from the file
 * the engine would load. For offered updates, the tests check what the route writes under the
 * "sitef" settings section and what it logs.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "DmSitefFixture.h"
#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "tef/FileVersion.h"
#include "tef/JsonWriter.h"

namespace fs = std::filesystem;

namespace {

using Replies = std::vector<std::string>;

class VersionRouteTest : public DmSitefFixture {
 protected:
  // Installs a stand-in for the library in `sub` of the program folder ("dll" by default) and
  // points the engine at that folder, as a session start points it at "dll".
  void InstallLibrary(const std::string& version, const std::string& sub = "dll") {
    fs::create_directories(folder / sub);
    // The old link is removed first because create_symlink fails on an existing name; this lets
    // the helper run again in the same folder.
    fs::remove(folder / sub / "libclisitef.so");
    // Only the file name carries the version; the content is a few bytes that are never loaded.
    std::ofstream(folder / sub / ("libclisitef.so." + version)) << "elf";
    fs::create_symlink("libclisitef.so." + version, folder / sub / "libclisitef.so");
    dm->TEFCliSiTef().PathDLL = (folder / sub).string() + "/";
  }
  static std::string Request(const std::string& category, const std::string& extra = "") {
    return R"({"route":"/version","type":"version","category":")" + category + "\"" + extra + "}";
  }
  static std::string Reply(const std::string& category, const std::string& version, bool updating,
                           const std::string& pdv = "00") {
    // Replies are compared as text, so this must add the members in the same order the route
    // writes them.
    return JsonValue::Object()
        .Add("type", "version")
        .Add("category", category)
        .Add("version", version)
        .Add("updating", updating)
        .Add("pdv_number", pdv)
        .Dump();
  }
  // True when any of the three update keys exists, so a test can prove that a request wrote
  // nothing at all.
  bool KeysWritten() const {
    return ini->ValueExists("sitef", "need_update") || ini->ValueExists("sitef", "download_url") ||
           ini->ValueExists("sitef", "version");
  }
};

TEST_F(VersionRouteTest, ServiceVersionWithoutSession) {
  // The service version is answered without a session, and pdv_number falls back to "00".
  EXPECT_EQ(Route(Request("service_exe")), Replies{Reply("service_exe", ServiceVersion(), false)});
  EXPECT_FALSE(KeysWritten());
}

TEST_F(VersionRouteTest, LibraryVersionOfTheFileTheEngineLoads) {
  EXPECT_EQ(Route(Request("clisitef_dll")), Replies{Reply("clisitef_dll", "Versão não encontrada", false)});
  InstallLibrary("1.0.0.29");
  EXPECT_EQ(Route(Request("clisitef_dll")), Replies{Reply("clisitef_dll", "1.0.0.29", false)});
  // Installing into a second folder moves PathDLL, and the reply follows it rather than the first
  // copy.
  InstallLibrary("2.1.0.7", "outra");
  EXPECT_EQ(Route(Request("clisitef_dll")), Replies{Reply("clisitef_dll", "2.1.0.7", false)});
  // Before any session start the engine has no folder and loads the bare name from the system's
  // search path, where there is none here: the program folder's copy is not what it would load.
  dm->TEFCliSiTef().PathDLL.clear();
  EXPECT_EQ(Route(Request("clisitef_dll")), Replies{Reply("clisitef_dll", "Versão não encontrada", false)});
}

TEST_F(VersionRouteTest, OfferedVersions) {
  struct Case {
    std::string installed, offered;
    bool updating;
  };
  // In these cases an offer is taken only when its first three parts equal the installed ones and
  // its last part is higher, as 29 to 30. A change in minor or major, or a lower version, is not
  // taken. A leading letter and a trailing suffix do not prevent a match.
  const Case cases[] = {
      {"1.0.0.29", "1.0.0.30", true},  {"1.0.0.29", "1.2.0.29", false},
      {"1.0.0.29", "2.0.0.5", false},  {"2.0.0.1", "1.0.0.9", false},
      {"1.0.0.29", "V1.0.0.30-BETA", true},
  };
  const std::string url = "https://updates.example.com/kelvra/setup.run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " <- " + c.offered);
    InstallLibrary(c.installed);
    // A stale URL is planted so that the cases with no update prove the key is rewritten empty
    // rather than left as it was.
    ini->WriteString("sitef", "download_url", "stale");
    EXPECT_EQ(Route(Request("clisitef_dll", R"(,"version":")" + c.offered + R"(","download_url":")" + url + "\"")),
              Replies{Reply("clisitef_dll", c.installed, c.updating)});
    // The default is the opposite of the expected value, so a missing key fails the check.
    EXPECT_EQ(ini->ReadBool("sitef", "need_update", !c.updating), c.updating);
    EXPECT_EQ(ini->ReadString("sitef", "download_url", "?"), c.updating ? url : "");
    EXPECT_EQ(ini->ReadString("sitef", "version", "?"), c.updating ? c.offered : "");
    EXPECT_EQ(log.back(), c.updating ? "Nova versão encontrada: " + c.offered
                                     : "Nenhuma versão nova encontrada, versão atual: " + c.installed);
  }
}

TEST_F(VersionRouteTest, KeysUntouchedWithoutBothMembers) {
  InstallLibrary("1.0.0.29");
  // An offer needs both version and download_url. Either one alone only reports the installed
  // version and writes no key.
  for (const std::string extra : {R"(,"version":"1.0.0.30")", R"(,"download_url":"https://x.example/a")"}) {
    SCOPED_TRACE(extra);
    EXPECT_EQ(Route(Request("clisitef_dll", extra)), Replies{Reply("clisitef_dll", "1.0.0.29", false)});
    EXPECT_FALSE(KeysWritten());
  }
}

TEST_F(VersionRouteTest, UnsafeOffersAreRefusedAndNothingIsWritten) {
  InstallLibrary("1.0.0.29");
  const std::string badUrl = "Erro ao verificar versão: Campo download_url deve ser um endereço https.";
  const std::string badVersion = "Erro ao verificar versão: Campo version contém caracteres de controle.";
  struct Case {
    std::string version, url, error;
  };
  const Case cases[] = {
      {"1.0.0.30", "http://x.example/a", badUrl},
      {"1.0.0.30", "ftp://x.example/a", badUrl},
      {"1.0.0.30", "file:///etc/passwd", badUrl},
      {"1.0.0.30", "https://", badUrl},
      {"1.0.0.30", "https:///path", badUrl},
      {"1.0.0.30", "", badUrl},
      {"1.0.0.30", R"(https://x.example/a\nrun=evil)", badUrl},
      {"1.0.0.30", R"(https://x.example/a\u0000)", badUrl},
      {R"(1.0.0.30\r\nneed_update=1)", "https://x.example/a", badVersion},
      {R"(1.0.0.30\t)", "https://x.example/a", badVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.url);
    EXPECT_EQ(Route(Request("clisitef_dll", R"(,"version":")" + c.version + R"(","download_url":")" + c.url + "\"")),
              Replies{Error(c.error)});
    EXPECT_FALSE(KeysWritten());
  }
  // The scheme is compared without regard to case.
  EXPECT_EQ(Route(Request("clisitef_dll", R"(,"version":"1.0.0.30","download_url":"HTTPS://x.example/a")")),
            Replies{Reply("clisitef_dll", "1.0.0.29", true)});
}

TEST_F(VersionRouteTest, RequestFailures) {
  struct Case {
    std::string request, error;
  };
  // The type is checked before the category, and the category must match in exact case.
  const Case cases[] = {
      {R"({"route":"/version","type":"status","category":"service_exe"})", "Campo type diferente de version."},
      {R"({"route":"/version","type":"version"})", "Erro ao verificar versão: Campo category nao encontrado."},
      {R"({"route":"/version","type":"version","category":"Service_exe"})",
       "Categoria inválida. Valores permitidos [service_exe, clisitef_dll]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Route(c.request), Replies{Error(c.error)});
  }
}

TEST_F(VersionRouteTest, PdvNumberIsTwoCharacters) {
  struct Case {
    std::string setting, shown;
  };
  // The setting is zero-padded to two characters or cut to its first two. Empty or non-numeric
  // text gives "00".
  const Case cases[] = {{"3", "03"}, {"15", "15"}, {"123", "12"}, {"", "00"}, {"abc", "00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ini->WriteString("sitef", "pdv_number", c.setting);
    EXPECT_EQ(Route(Request("service_exe")), Replies{Reply("service_exe", ServiceVersion(), false, c.shown)});
  }
}

}  // namespace
