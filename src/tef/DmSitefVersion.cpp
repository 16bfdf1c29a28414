// "/version": the installed version of the service or of the CliSiTef library, and the note for
// the outside updater when the front end offers a newer one.
#include "tef/DmSitef.h"

#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/IniFile.h"
#include "tef/FileVersion.h"
#include "tef/JsonRead.h"
#include "tef/JsonWriter.h"
#include "tef/TransactionDates.h"

namespace {

// Any byte below space, or DEL, counts as a control character; bytes from 0x80 up pass, so UTF-8
// text gets through.
bool HasControlCharacter(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The updater downloads and runs what this key names, so only a plain https address goes in.
void CheckUpdateOffer(const std::string& version, const std::string& downloadUrl) {
  if (HasControlCharacter(version)) throw std::runtime_error("Campo version contém caracteres de controle.");
  if (HasControlCharacter(downloadUrl) || !StartsWithNoCase(downloadUrl, "https://") ||
      downloadUrl.size() == std::string("https://").size() || downloadUrl[8] == '/') {
    throw std::runtime_error("Campo download_url deve ser um endereço https.");
  }
}

}  // namespace

// Answers with the installed version of the chosen category. When the request also carries both
// "version" and "download_url", it first records in the INI file's "sitef" section whether the
// updater has work to do.
void TDmSitef::CheckFileVersion(const nlohmann::ordered_json& pRequest, const TSession* /*pSession*/) {
  std::string type;
  try {
    // A missing type is reported with the reader's own message; only after that is the type
    // compared.
    type = GetJSONField(pRequest, "type");
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(e.what()));
    return;
  }
  if (type != "version") {
    SendClientMessage(BuildErrorMessage("Campo type diferente de version."));
    return;
  }

  try {
    const std::string category = GetJSONField(pRequest, "category");
    if (category != "service_exe" && category != "clisitef_dll") {
      SendClientMessage(BuildErrorMessage("Categoria inválida. Valores permitidos [service_exe, clisitef_dll]"));
      return;
    }
    const std::string installed = category == "service_exe" ? ServiceVersion() : GetFileVersion(CliSiTefLibraryFile());

    bool updating = false;
    // An offer with only one of the two fields is ignored and leaves the INI keys as they were.
    if (HasJSONField(pRequest, "version") && HasJSONField(pRequest, "download_url")) {
      const std::string offered = GetJSONField(pRequest, "version");
      const std::string downloadUrl = GetJSONField(pRequest, "download_url");
      // Throws on a bad offer before anything is written, so the catch below reports it and the
      // INI keeps its previous values.
      CheckUpdateOffer(offered, downloadUrl);
      Log("Validando versão..");
      if (IsNewerVersion(ReadVersionNumbers(offered), ReadVersionNumbers(installed))) {
        Log("Nova versão encontrada: " + offered);
        fIni.WriteBool("sitef", "need_update", true);
        fIni.WriteString("sitef", "download_url", downloadUrl);
        fIni.WriteString("sitef", "version", offered);
        updating = true;
      } else {
        Log("Nenhuma versão nova encontrada, versão atual: " + installed);
        // An older or equal offer clears a note left by an earlier, newer one.
        fIni.WriteBool("sitef", "need_update", false);
        fIni.WriteString("sitef", "download_url", "");
        fIni.WriteString("sitef", "version", "");
      }
    }

    // The PDV number is read again on each request, with 0 when the key is absent.
    const std::string pdvNumber = FormatPdvNumber(fIni.ReadInteger("sitef", "pdv_number", 0));
    SendClientMessage(JsonValue::Object()
                          .Add("type", "version")
                          .Add("category", category)
                          .Add("version", installed)
                          .Add("updating", updating)
                          .Add("pdv_number", pdvNumber)
                          .Dump());
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(std::string("Erro ao verificar versão: ") + e.what()));
  }
}
