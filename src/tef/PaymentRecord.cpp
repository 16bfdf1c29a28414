/*
 * Keeps one JSON file per payment so that a payment cut short can be finished on a later pass. A
 * record moves through the stages approved, posting, posted and undone. ToText and FromText give
 * its file form, and TPaymentRecordStore names, writes atomically, lists and removes the files;
 * NextDocument hands out document numbers per fiscal date. SettlePaymentRecords walks the loaded
 * records oldest first, lets DecideSettlement choose repost, confirm, undo or undo notice, and
 * calls the supplied operations. It deletes a file only once its payment is settled and counts
 * every record it keeps.
 */
#include "tef/PaymentRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "tef/JsonRead.h"
#include "tef/JsonWriter.h"
#include "tef/RequestText.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kPrefix = "pagamento_";
constexpr const char* kSuffix = ".json";
// This name lacks the record prefix, so Load never takes the document-number file for a record.
constexpr const char* kLastDocumentFile = "ultimo_documento";

// These names are the on-disk form, and StageFromName must stay their inverse. The return after
// the switch is reached only by a value outside the enum.
const char* StageName(TPaymentStage stage) {
  switch (stage) {
    case TPaymentStage::Approved: return "approved";
    case TPaymentStage::Posting: return "posting";
    case TPaymentStage::Posted: return "posted";
    case TPaymentStage::Undone: return "undone";
  }
  return "approved";
}

TPaymentStage StageFromName(const std::string& name) {
  if (name == "approved") return TPaymentStage::Approved;
  if (name == "posting") return TPaymentStage::Posting;
  if (name == "posted") return TPaymentStage::Posted;
  if (name == "undone") return TPaymentStage::Undone;
  throw std::runtime_error("estado desconhecido: " + name);
}

// A record written by a newer build: its meaning may have changed, so it is not read at all.
class ENewerRecord : public std::runtime_error {
 public:
  // Keeps the version so Load can set NewerVersion. SettlePaymentRecords reports that apart from a
  // merely unreadable file.
  explicit ENewerRecord(int version)
      : std::runtime_error("registro da versão " + std::to_string(version) + ", mais nova que a " +
                           std::to_string(kPaymentRecordVersion) + " deste serviço"),
        fVersion(version) {}
  int Version() const { return fVersion; }

 private:
  int fVersion;
};

// Empty text fails, so a record with an empty document or date never builds a path or loads.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the bytes unchanged. A file that cannot be opened throws system_error naming the path,
// which Load catches per file.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Erro ao ler o arquivo " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Syncs the folder itself so that an unlink in it reaches the disk. A folder that cannot be opened
// is skipped without error.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The member order is fixed by the initializer lists, since ordered_json keeps insertion order. An
// absent status code is written as null, which FromText reads back as empty.
std::string ToText(const TPaymentRecord& r) {
  Json config = {{"EnderecoIP", r.Config.EnderecoIP},
                 {"CodigoLoja", r.Config.CodigoLoja},
                 {"NumeroTerminal", r.Config.NumeroTerminal},
                 {"ParametrosAdicionais", r.Config.ParametrosAdicionais},
                 {"CNPJLoja", r.Config.CNPJLoja},
                 {"CNPJZeVede", r.Config.CNPJZeVede},
                 {"Operador", r.Config.Operador},
                 {"Restricoes", r.Config.Restricoes}};
  Json j = {{"version", kPaymentRecordVersion},
            {"stage", StageName(r.Stage)},
            {"document", r.Documento},
            {"fiscal_date", r.DataFiscal},
            {"fiscal_time", r.HoraFiscal},
            {"operation", r.Operacao},
            {"amount_cents", r.ValorCentavos},
            {"nsu", r.NSU},
            {"sale_id", r.VendaId},
            {"company_id", r.EmpresaId},
            {"config", config},
            {"callback_url", r.CallbackURL},
            {"body", r.Body},
            {"status_code", r.StatusCode ? Json(*r.StatusCode) : Json(nullptr)},
            {"payment_id", r.PaymentId}};
  return j.dump() + "\n";
}

// Reading is strict: at() and get() throw on any missing member or wrong type, and a non-digit
// document is refused. A version above kPaymentRecordVersion is refused before any field is read.
TPaymentRecord FromText(const std::string& text) {
  const Json j = Json::parse(text);
  // Files of the first version had no version member; they read as this one.
  const int version = j.is_object() && j.contains("version") ? j.at("version").get<int>() : 1;
  if (version > kPaymentRecordVersion) throw ENewerRecord(version);
  TPaymentRecord r;
  r.Stage = StageFromName(j.at("stage").get<std::string>());
  r.Documento = j.at("document").get<std::string>();
  if (!AllDigits(r.Documento)) throw std::runtime_error("documento inválido");
  r.DataFiscal = j.at("fiscal_date").get<std::string>();
  r.HoraFiscal = j.at("fiscal_time").get<std::string>();
  r.Operacao = j.at("operation").get<std::string>();
  r.ValorCentavos = j.at("amount_cents").get<long long>();
  r.NSU = j.at("nsu").get<std::string>();
  r.VendaId = j.at("sale_id").get<int>();
  r.EmpresaId = j.at("company_id").get<int>();
  const Json& c = j.at("config");
  r.Config.EnderecoIP = c.at("EnderecoIP").get<std::string>();
  r.Config.CodigoLoja = c.at("CodigoLoja").get<std::string>();
  r.Config.NumeroTerminal = c.at("NumeroTerminal").get<std::string>();
  r.Config.ParametrosAdicionais = c.at("ParametrosAdicionais").get<std::vector<std::string>>();
  r.Config.CNPJLoja = c.at("CNPJLoja").get<std::string>();
  r.Config.CNPJZeVede = c.at("CNPJZeVede").get<std::string>();
  r.Config.Operador = c.at("Operador").get<std::string>();
  r.Config.Restricoes = c.at("Restricoes").get<std::string>();
  r.CallbackURL = j.at("callback_url").get<std::string>();
  r.Body = j.at("body").get<std::string>();
  if (!j.at("status_code").is_null()) r.StatusCode = j.at("status_code").get<int>();
  r.PaymentId = j.at("payment_id").get<long long>();
  return r;
}

// Formats the absolute value with a comma and two decimals, then restores the sign: -5 cents gives
// -0,05 and 123456 gives 1234,56. Dividing the signed value would give 0 for -5 and lose the sign.
std::string Describe(const TPaymentRecord& r) {
  const long long cents = r.ValorCentavos < 0 ? -r.ValorCentavos : r.ValorCentavos;
  std::string value = std::to_string(cents / 100) + "," + (cents % 100 < 10 ? "0" : "") + std::to_string(cents % 100);
  if (r.ValorCentavos < 0) value.insert(0, 1, '-');
  return "Documento: " + r.Documento + " Data: " + r.DataFiscal + " Hora: " + r.HoraFiscal + " NSU: " + r.NSU +
         " Venda: " + std::to_string(r.VendaId) + " Operação: " + r.Operacao + " Valor: " + value +
         " Estado: " + StageName(r.Stage);
}

void Log(const TSettleOperations& ops, const std::string& line) {
  if (ops.Log) ops.Log(line);
}

}  // namespace

// Only a posted record with status 200 to 204 is accepted. A posted record without a status is
// AnswerUnknown instead, and neither holds before posting.
bool TPaymentRecord::Accepted() const {
  return Stage == TPaymentStage::Posted && StatusCode && *StatusCode >= 200 && *StatusCode <= 204;
}

bool TPaymentRecord::AnswerUnknown() const { return Stage == TPaymentStage::Posted && !StatusCode; }

// When the status is not accepted, Reason comes from the body's message member if the body is a
// JSON object, else from the status and its text, as in "500 - Internal Server Error". When the
// status is accepted, data "42" gives PaymentId 42, and data that is not an integer is kept in
// UnreadablePaymentId for the log.
TCallbackAnswer ReadCallbackAnswer(int statusCode, const std::string& statusText, const std::string& content) {
  TCallbackAnswer result;
  result.StatusCode = statusCode;
  const auto answer = ParseClientMessage(content);
  const bool isObject = answer && answer->is_object();
  if (!result.Accepted()) {
    const std::string code = std::to_string(statusCode);
    result.Reason = isObject && HasJSONField(*answer, "message")
                        ? "Code: " + code + " - Message: " + GetJSONField(*answer, "message")
                        : code + " - " + statusText;
  } else if (isObject && HasJSONField(*answer, "data")) {
    const std::string text = GetJSONField(*answer, "data");
    if (const std::optional<int> id = TryStrToInt(text)) {
      result.PaymentId = *id;
    } else {
      result.UnreadablePaymentId = text;
    }
  }
  return result;
}

// Operation, NSU code and transaction time come from the first transaction_data entry of the
// posted body. Each falls back to the record's own field, or an empty time, when it is missing or
// not a string. The value is cents over 100, so 1990 is sent as 19.9.
std::string UndoNoticeBody(const TPaymentRecord& record) {
  // The back end knows the payment by the first entry of the body it was sent.
  Json first = Json::object();
  try {
    const Json body = Json::parse(record.Body);
    if (body.is_object() && body.contains("transaction_data") && body["transaction_data"].is_array() &&
        !body["transaction_data"].empty() && body["transaction_data"][0].is_object())
      first = body["transaction_data"][0];
  } catch (const std::exception&) {
    // The record's own fields below still name the payment.
  }
  auto text = [&first](const char* name, const std::string& fallback) {
    return first.contains(name) && first[name].is_string() ? first[name].get<std::string>() : fallback;
  };
  JsonValue notice = JsonValue::Object();
  notice.Add("type", "undo")
      .Add("sale_id", record.VendaId)
      .Add("operation", text("operation", record.Operacao))
      .Add("nsu_code", text("nsu_code", record.NSU))
      .Add("transaction_date_time", text("transaction_date_time", ""))
      .Add("transaction_value", static_cast<double>(record.ValorCentavos) / 100.0);
  return notice.Dump();
}

// Trailing slashes are trimmed so paths join with exactly one; a lone "/" stays, since only sizes
// above 1 are trimmed.
TPaymentRecordStore::TPaymentRecordStore(std::string folder) : fFolder(std::move(folder)) {
  while (fFolder.size() > 1 && fFolder.back() == '/') fFolder.pop_back();
}

std::string TPaymentRecordStore::PathOf(const TPaymentRecord& record) const {
  // The names come from our own engine, but a path is built from them: digits only.
  if (!AllDigits(record.Documento) || !AllDigits(record.DataFiscal))
    throw std::invalid_argument("Registro de pagamento sem documento ou data fiscal válidos.");
  return fFolder + "/" + kPrefix + record.DataFiscal + "_" + record.Documento + kSuffix;
}

void TPaymentRecordStore::Save(const TPaymentRecord& record) { SaveAs(PathOf(record), record); }

// Create and SaveAs differ only in the writer they call: CreateFileAtomically versus
// WriteFileAtomically. A failure to create the folder is ignored here and left to the write.
void TPaymentRecordStore::Create(const TPaymentRecord& record) {
  std::error_code ec;
  fs::create_directories(fFolder, ec);
  CreateFileAtomically(PathOf(record), ToText(record), true);
}

void TPaymentRecordStore::SaveAs(const std::string& path, const TPaymentRecord& record) {
  std::error_code ec;
  fs::create_directories(fFolder, ec);
  WriteFileAtomically(path, ToText(record), true);
}

void TPaymentRecordStore::Remove(const TPaymentRecord& record) { RemoveFile(PathOf(record)); }

// A file already gone is not an error, so removing one twice succeeds. Any other unlink failure
// throws before the folder is synced.
void TPaymentRecordStore::RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "Erro ao excluir o arquivo " + path);
  SyncFolder(fFolder);
}

// A folder error ends the scan quietly, so a missing folder yields an empty list. Every matching
// file becomes one entry whether or not it parses, with the failure kept in Error, plus
// NewerVersion for a newer record.
std::vector<TPaymentRecordStore::TLoaded> TPaymentRecordStore::Load() const {
  std::vector<TLoaded> loaded;
  std::error_code ec;
  for (fs::directory_iterator it(fFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrefix, 0) != 0 || name.size() <= std::strlen(kSuffix) ||
        name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) != 0)
      continue;
    TLoaded item;
    item.Path = it->path().string();
    try {
      item.Record = FromText(ReadWholeFile(item.Path));
    } catch (const ENewerRecord& e) {
      item.NewerVersion = e.Version();
      item.Error = e.what();
    } catch (const std::exception& e) {
      item.Error = e.what();
    }
    loaded.push_back(std::move(item));
  }
  // Oldest first: by fiscal date, then by document number (digits, so shorter is smaller);
  // unreadable files last, by name.
  auto key = [](const TLoaded& l) {
    // Comparing the length before the text orders documents as numbers: 9 sorts before 10, though
    // "10" < "9" as text. The path breaks any remaining tie, so copies of one payment keep a fixed
    // order.
    return l.Record ? std::make_tuple(0, l.Record->DataFiscal, l.Record->Documento.size(), l.Record->Documento, l.Path)
                    : std::make_tuple(1, std::string(), std::size_t{0}, std::string(), l.Path);
  };
  std::sort(loaded.begin(), loaded.end(), [&key](const TLoaded& a, const TLoaded& b) { return key(a) < key(b); });
  return loaded;
}

// Counts only the files actually removed; one that cannot be removed is skipped without error. A
// match needs a leading dot, a .tmp ending and more than five characters.
int TPaymentRecordStore::RemoveLeftoverTemporaryFiles() const {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Atomic writes go through hidden "<name>.<pid>-<n>-<random>.tmp" files beside the target.
    if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      std::error_code removeError;
      if (fs::remove(it->path(), removeError)) ++removed;
    }
  }
  if (removed > 0) SyncFolder(fFolder);
  return removed;
}

// The first candidate is the seconds since midnight of moment, so 13:45:10 gives 49510. Reading
// stops at the first line that is not a date and a number, keeping the lines read before it.
int TPaymentRecordStore::NextDocument(TDateTime moment) {
  const std::string date = FormatDateTime("yyyymmdd", moment);
  const DateTimeParts parts = DecodeDateTime(moment);
  int next = parts.hour * 3600 + parts.minute * 60 + parts.second;

  // "YYYYMMDD N" a line, the last number given out on each date. Every date is kept: a clock set
  // back to a day already served must not hand out that day's numbers again. (Earlier builds
  // kept only the last date's line, which reads the same.)
  std::map<std::string, long long> last;
  const std::string path = fFolder + "/" + kLastDocumentFile;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::istringstream in(ReadWholeFile(path));
    std::string lineDate;
    long long number = -1;
    while (in >> lineDate >> number) last[lineDate] = std::max(last[lineDate], number);
  }
  // If the file holds 49600 for today, 49601 is returned instead of 49510; with 49000 on file,
  // 49510 stands.
  if (const auto it = last.find(date); it != last.end() && it->second + 1 > next) next = static_cast<int>(it->second + 1);
  last[date] = next;
  std::string text;
  for (const auto& [d, n] : last) text += d + " " + std::to_string(n) + "\n";
  fs::create_directories(fFolder, ec);
  // The number is stored before it is returned, so it is never handed out again even if the caller
  // fails.
  WriteFileAtomically(path, text, true);
  return next;
}

// Posting means no answer was recorded, so the payment is sent again. A posted record is confirmed
// only if accepted and undone otherwise, and an approved record, never posted, is undone.
TSettleAction DecideSettlement(const TPaymentRecord& record) {
  switch (record.Stage) {
    case TPaymentStage::Posting: return TSettleAction::Repost;
    case TPaymentStage::Posted: return record.Accepted() ? TSettleAction::Confirm : TSettleAction::Undo;
    case TPaymentStage::Undone: return TSettleAction::NotifyUndo;
    case TPaymentStage::Approved: break;
  }
  return TSettleAction::Undo;
}

namespace {

// Sends the undo notice of a record in stage "undone"; true when the back end acknowledged it and
// the record is gone.
bool NotifyUndo(TPaymentRecordStore& store, const std::string& path, const TPaymentRecord& record,
                const TSettleOperations& ops) {
  TCallbackAnswer answer;
  try {
    // A throw is turned into an answer with no status and the message as its reason, so it is
    // handled like any refusal and the record stays.
    answer = ops.NotifyUndo(record);
  } catch (const std::exception& e) {
    answer = TCallbackAnswer{std::nullopt, 0, e.what(), {}};
  }
  if (!answer.Accepted()) {
    Log(ops, "Aviso de desfazimento não recebido pelo back end (" +
                 (answer.Reason.empty() ? std::string("sem resposta") : answer.Reason) +
                 "); mantido para a próxima vez: " + Describe(record));
    return false;
  }
  Log(ops, "Aviso de desfazimento recebido pelo back end: " + Describe(record));
  // The file goes only after the back end acknowledged. A failed removal returns false, so the
  // caller counts the record as left even though the notice arrived.
  try {
    store.RemoveFile(path);
  } catch (const std::exception& e) {
    Log(ops, std::string("Erro ao excluir o registro do pagamento: ") + e.what());
    return false;
  }
  return true;
}

}  // namespace

// Returns how many records were kept for a later pass: newer or unreadable ones, waiting copies,
// and any whose step or removal failed. The oldest-first order of Load decides which file of a
// payment counts as the original.
int SettlePaymentRecords(TPaymentRecordStore& store, const TSettleOperations& ops) {
  int left = 0;
  // (date, document) of the payments met in this pass: a second file of the same payment is a
  // copy, and settling it again would confirm or undo the same function twice.
  std::set<std::pair<std::string, std::string>> met, settled;
  for (const TPaymentRecordStore::TLoaded& loaded : store.Load()) {
    // Checked before Record because Load leaves Record empty for a newer file too.
    if (loaded.NewerVersion > 0) {
      Log(ops, "Registro de pagamento de versão mais nova mantido sem resolver: " + loaded.Path + " - " +
                   loaded.Error);
      ++left;
      continue;
    }
    if (!loaded.Record) {
      Log(ops, "Registro de pagamento ilegível mantido: " + loaded.Path + " - " + loaded.Error);
      ++left;
      continue;
    }
    TPaymentRecord record = *loaded.Record;
    const auto key = std::make_pair(record.DataFiscal, record.Documento);
    // A copy whose original is still unsettled stays for a later pass. Once the original is
    // settled in this pass, the copy is deleted rather than settled again.
    if (!met.insert(key).second) {
      if (settled.count(key) == 0) {
        Log(ops, "Cópia de registro de pagamento mantida até o original ser resolvido: " + loaded.Path);
        ++left;
        continue;
      }
      Log(ops, "Cópia de registro de pagamento já resolvido removida: " + loaded.Path);
      try {
        store.RemoveFile(loaded.Path);
      } catch (const std::exception& e) {
        Log(ops, std::string("Erro ao excluir o registro do pagamento: ") + e.what());
        ++left;
      }
      continue;
    }

    TSettleAction action = DecideSettlement(record);
    if (action == TSettleAction::NotifyUndo) {
      // The library's part is done; only the back end has yet to learn of it.
      if (NotifyUndo(store, loaded.Path, record, ops)) settled.insert(key);
      else ++left;
      continue;
    }
    if (action == TSettleAction::Repost) {
      // The process died between sending the callback and recording the answer: the back end
      // answers a repeat of the same payment as it answered the first.
      Log(ops, "Pagamento pendente reenviado ao back end: " + Describe(record));
      TCallbackAnswer answer;
      try {
        answer = ops.Repost(record);
      } catch (const std::exception& e) {
        answer = TCallbackAnswer{std::nullopt, 0, e.what(), {}};
      }
      // A failed or thrown repost still marks the record posted with whatever status came back.
      // With no status it becomes AnswerUnknown, and DecideSettlement then picks undo.
      record.Stage = TPaymentStage::Posted;
      record.StatusCode = answer.StatusCode;
      record.PaymentId = answer.PaymentId;
      if (!record.Accepted()) Log(ops, "Erro ao registrar transação na API: " + answer.Reason);
      if (!answer.UnreadablePaymentId.empty())
        Log(ops, "Identificador de pagamento ilegível na resposta da API (data: " + answer.UnreadablePaymentId + ").");
      try {
        store.SaveAs(loaded.Path, record);
      } catch (const std::exception& e) {
        // The answer is in hand; settling now is still right.
        Log(ops, std::string("Erro ao gravar o registro do pagamento: ") + e.what());
      }
      action = DecideSettlement(record);
    }

    // Finalize gets true to confirm and false to undo. A non-zero result or an exception keeps the
    // file for the next start.
    const bool confirma = action == TSettleAction::Confirm;
    int result = 0;
    std::string reason;
    try {
      result = ops.Finalize(confirma, record);
      reason = "resultado " + std::to_string(result);
    } catch (const std::exception& e) {
      result = -1;
      reason = e.what();
    }
    if (result != 0) {
      Log(ops, std::string(confirma ? "Confirmação" : "Desfazimento") +
                   " de pagamento pendente recusado pela biblioteca (" + reason +
                   "); mantido para o próximo início: " + Describe(record));
      ++left;
      continue;
    }
    Log(ops, std::string(confirma ? "Pagamento pendente confirmado: " : "Pagamento pendente desfeito: ") +
                 Describe(record));
    // Marked settled before the notice below, so later copies of this payment are removed even if
    // that notice fails.
    settled.insert(key);
    // The record is saved as undone and the notice is sent at once. If the notice fails, the
    // undone file stays, and the next pass only retries the notice.
    if (!confirma && record.AnswerUnknown()) {
      // The back end may have recorded the payment whose money SiTef just returned.
      record.Stage = TPaymentStage::Undone;
      try {
        store.SaveAs(loaded.Path, record);
      } catch (const std::exception& e) {
        Log(ops, std::string("Erro ao gravar o registro do pagamento: ") + e.what());
      }
      if (!NotifyUndo(store, loaded.Path, record, ops)) ++left;
      continue;
    }
    try {
      store.RemoveFile(loaded.Path);
    } catch (const std::exception& e) {
      Log(ops, std::string("Erro ao excluir o registro do pagamento: ") + e.what());
      ++left;
    }
  }
  return left;
}

// Compiles to nothing unless KELVRA_TEST_HOOKS is defined. With it, a process whose
// KELVRA_TEST_HALT_AT equals point sleeps there forever, so a test can stop it at a chosen step.
void HaltForTestingAt([[maybe_unused]] const char* point) {
#ifdef KELVRA_TEST_HOOKS
  const char* wanted = std::getenv("KELVRA_TEST_HALT_AT");
  if (wanted == nullptr || std::strcmp(wanted, point) != 0) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
}
