#pragma once
// The write-ahead record of an approved payment: what the service knows about it at each step that
// matters, durable on disk, so that a payment left open by a process that died (killed, out of
// memory, power loss) is confirmed or undone exactly once at the next chance.
//
//   TPaymentRecordStore store(programFolder + "/TEF/Pagamentos");
//   TPaymentRecord r = ...;                  // Stage Approved, with everything to settle it later
//   store.Save(r);                           // before the callback
//   r.Stage = TPaymentStage::Posting; r.Body = body; store.Save(r);   // just before sending it
//   r.Stage = TPaymentStage::Posted;  r.StatusCode = 201; store.Save(r);
//   store.Remove(r);                         // once confirmed or undone with the library
//
// One file per payment, each state replacing the whole file (written aside, fsync'ed, renamed
// over, folder fsync'ed): a reader finds either the previous state or the new one, never a mix,
// and a failed write leaves the previous state in place. A record goes through at most four states
// and is then removed, so an append-only journal would only add replay, compaction and torn-tail
// handling for nothing.
//
// The states, and what settles each (DecideSettlement):
//   approved  the library approved; nothing sent yet                 -> undo
//   posting   the callback may be on its way; its answer is unknown  -> post again, then as posted
//   posted    the back end answered 200..204                         -> confirm
//             it refused, or gave no answer at all                   -> undo
//   undone    undone after a callback that got no answer: the back
//             end may hold the payment and has to be told            -> undo notice until acknowledged
// A record is removed once confirmed, once undone when the back end cannot hold it (never posted,
// or refused), and once the back end acknowledged its undo notice.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/LogFunction.h"

enum class TPaymentStage { Approved, Posting, Posted, Undone };

// The version of the record files this build writes; a file of a newer one is left alone.
inline constexpr int kPaymentRecordVersion = 2;

// The library's configuration the function ran under; settling needs the same one.
struct TPaymentConfig {
  std::string EnderecoIP;
  std::string CodigoLoja;
  std::string NumeroTerminal;
  std::vector<std::string> ParametrosAdicionais;
  std::string CNPJLoja;
  std::string CNPJZeVede;
  std::string Operador;
  std::string Restricoes;
  bool operator==(const TPaymentConfig&) const = default;
};

struct TPaymentRecord {
  TPaymentStage Stage = TPaymentStage::Approved;
  // What the library knows the function by.
  std::string Documento;
  std::string DataFiscal;  // YYYYMMDD of the function's start
  std::string HoraFiscal;  // HHNNSS of the function's start
  // What the log of a settlement tells about the payment.
  std::string Operacao;
  long long ValorCentavos = 0;
  std::string NSU;
  int VendaId = 0;
  int EmpresaId = 0;
  TPaymentConfig Config;
  // The sales callback: the back end's base address (the token is made again for each post) and
  // the body exactly as sent (Posting and Posted).
  std::string CallbackURL;
  std::string Body;
  // Posted: the back end's HTTP status, none when the request failed without an answer.
  std::optional<int> StatusCode;
  long long PaymentId = 0;

  // The back end holds the payment: it answered 200 to 204.
  bool Accepted() const;
  // Posted without an answer: the back end may hold the payment or not, so undoing it calls for
  // an undo notice.
  bool AnswerUnknown() const;
};

// The undo notice for a payment the back end may hold: the same nsu_code and
// transaction_date_time as the callback body it got (posted to the notice address).
std::string UndoNoticeBody(const TPaymentRecord& record);

// The back end's answer to one post of the callback.
struct TCallbackAnswer {
  std::optional<int> StatusCode;  // none: no answer (connection, TLS, timeout)
  long long PaymentId = 0;
  std::string Reason;             // for the log when not accepted
  // An accepting answer's `data` that is not a 32-bit integer, as text: the payment stands all
  // the same, the id is only reported and logged. Empty when the id was read (or absent).
  std::string UnreadablePaymentId;

  bool Accepted() const { return StatusCode && *StatusCode >= 200 && *StatusCode <= 204; }
};

// What the back end's answer to a callback or a notice says. An acceptance (200..204) stands
// whatever its `data` holds: an id that is not a 32-bit integer is kept as text, never a reason
// to skip the confirmation. A refusal's reason is "Code: <status> - Message: <message>" when the
// body has a message, else "<status> - <status text>".
TCallbackAnswer ReadCallbackAnswer(int statusCode, const std::string& statusText, const std::string& content);

class TPaymentRecordStore {
 public:
  explicit TPaymentRecordStore(std::string folder);

  const std::string& Folder() const { return fFolder; }
  // Replaces the payment's record durably; throws std::system_error when it cannot, and the
  // previous state then stays.
  void Save(const TPaymentRecord& record);
  // The first state of a payment's record: throws std::system_error when a file of that name
  // exists already, which is never replaced.
  void Create(const TPaymentRecord& record);
  // The same into a given file of the folder (a record loaded from a file of another name).
  void SaveAs(const std::string& path, const TPaymentRecord& record);
  // Removes the record durably; throws std::system_error when the file stays.
  void Remove(const TPaymentRecord& record);
  // Removes the file a record was loaded from, whatever its name.
  void RemoveFile(const std::string& path);
  std::string PathOf(const TPaymentRecord& record) const;

  struct TLoaded {
    std::string Path;
    std::optional<TPaymentRecord> Record;  // none: the file could not be read as a record
    std::string Error;
    // Written by a newer build (Record is none): kept as it is, never settled here.
    int NewerVersion = 0;
  };
  // Every record in the folder, oldest document first.
  std::vector<TLoaded> Load() const;
  // Removes the temporary files of writes that a dead process left half done; only for a start,
  // when nothing else writes here. Returns how many were removed.
  int RemoveLeftoverTemporaryFiles() const;

  // The fiscal document number for a function started at `moment`: the seconds since midnight,
  // or one more than the last number given out that day when that is larger. The number is made
  // durable before it is returned, so a restart never hands it out again.
  int NextDocument(TDateTime moment);

 private:
  std::string fFolder;
};

enum class TSettleAction { Confirm, Undo, Repost, NotifyUndo };

// What to do with a record left by a dead process: a payment the back end accepted is confirmed;
// one whose callback may have been sent without its answer being recorded is posted again (the
// back end answers a repeat as before) and that answer decides; one already undone waits for the
// back end to acknowledge its undo notice; anything else is undone.
TSettleAction DecideSettlement(const TPaymentRecord& record);

struct TSettleOperations {
  // Confirms (true) or undoes the function with the library; the library's answer, 0 = done.
  // An exception counts as a refusal.
  std::function<int(bool confirma, const TPaymentRecord& record)> Finalize;
  // Posts the recorded body again to the recorded back end.
  std::function<TCallbackAnswer(const TPaymentRecord& record)> Repost;
  // Posts the undo notice of the record to its back end; an answer 200..204 acknowledges it.
  std::function<TCallbackAnswer(const TPaymentRecord& record)> NotifyUndo;
  LogFunction Log;
};

// Settles every record of the store, oldest first, logging each settlement. A record the library
// refuses (or whose file cannot be removed) stays for the next time and is logged; so do a file
// that cannot be read, a file of a newer version and an undo notice not acknowledged. A second
// file holding a payment already settled in the same pass (a copy) is removed without settling
// it again. Returns the number of records left.
int SettlePaymentRecords(TPaymentRecordStore& store, const TSettleOperations& operations);

// Test builds only (KELVRA_TEST_HOOKS): when the environment variable KELVRA_TEST_HALT_AT names
// this point, the calling thread stops here for good, so that an end-to-end test can kill the
// process at exactly that moment. Does nothing in other builds.
void HaltForTestingAt(const char* point);
