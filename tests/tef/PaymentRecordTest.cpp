#include "tef/PaymentRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"

namespace fs = std::filesystem;

namespace {

// Owns a unique folder for one test and deletes it with everything inside when it goes out of
// scope.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place, so it is handed the string's writable buffer
    // and the rewritten string becomes the path.
    std::string pattern = (fs::temp_directory_path() / "payment-record-XXXXXX").string();
    // Throwing here stops a test from running against a folder that was never made.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload keeps the destructor from throwing, even if a test left something
    // that cannot be removed.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TPaymentRecord SampleRecord(TPaymentStage stage = TPaymentStage::Approved) {
  TPaymentRecord r;
  r.Stage = stage;
  r.Documento = "43200";
  r.DataFiscal = "20261212";
  r.HoraFiscal = "120000";
  r.Operacao = "credit";
  r.ValorCentavos = 1250;
  r.NSU = "000001";
  r.VendaId = 42;
  r.EmpresaId = 7;
  r.Config.EnderecoIP = "127.0.0.1";
  r.Config.CodigoLoja = "00000001";
  r.Config.NumeroTerminal = "SE150003";
  r.Config.ParametrosAdicionais = {"a=1", "b=2"};
  r.Config.CNPJLoja = "11222333000181";
  r.Config.CNPJZeVede = "44555666000199";
  r.Config.Operador = "operador";
  r.Config.Restricoes = "{DevolveStringQRCode=1}";
  r.CallbackURL = "https://127.0.0.1:8443/";
  // The body carries an escaped é and an escaped newline, so a round trip also checks that JSON
  // text nested inside a JSON string survives unchanged.
  if (stage != TPaymentStage::Approved) r.Body = "{\"type\":\"result\",\"status\":\"approved\",\"x\":\"Cr\\u00E9dito\\n\"}";
  // Only a posted record carries the back end's answer: status 201 and payment id 1000.
  if (stage == TPaymentStage::Posted) {
    r.StatusCode = 201;
    r.PaymentId = 1000;
  }
  return r;
}

// Checking member by member makes a failure name the field that differs. Config is compared as one
// value through its own ==.
void ExpectSameRecord(const TPaymentRecord& a, const TPaymentRecord& b) {
  EXPECT_EQ(a.Stage, b.Stage);
  EXPECT_EQ(a.Documento, b.Documento);
  EXPECT_EQ(a.DataFiscal, b.DataFiscal);
  EXPECT_EQ(a.HoraFiscal, b.HoraFiscal);
  EXPECT_EQ(a.Operacao, b.Operacao);
  EXPECT_EQ(a.ValorCentavos, b.ValorCentavos);
  EXPECT_EQ(a.NSU, b.NSU);
  EXPECT_EQ(a.VendaId, b.VendaId);
  EXPECT_EQ(a.EmpresaId, b.EmpresaId);
  EXPECT_TRUE(a.Config == b.Config);
  EXPECT_EQ(a.CallbackURL, b.CallbackURL);
  EXPECT_EQ(a.Body, b.Body);
  EXPECT_EQ(a.StatusCode, b.StatusCode);
  EXPECT_EQ(a.PaymentId, b.PaymentId);
}

// Directory order is unspecified, so callers compare a single name or sort first.
std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// ---- the record file ----------------------------------------------------------------------------

TEST(PaymentRecordStore, EveryStageReadsBackAsWritten) {
  TempFolder dir;
  // The Pagamentos subfolder does not exist yet. Save still succeeds, so the store creates it.
  TPaymentRecordStore store((dir.path() / "Pagamentos").string());
  // All four stages share the same document and date, so each Save lands on the same file. Load
  // returning one entry shows that each save replaces the last.
  for (TPaymentStage stage :
       {TPaymentStage::Approved, TPaymentStage::Posting, TPaymentStage::Posted, TPaymentStage::Undone}) {
    SCOPED_TRACE(static_cast<int>(stage));
    const TPaymentRecord written = SampleRecord(stage);
    store.Save(written);
    const auto loaded = store.Load();
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_TRUE(loaded[0].Record) << loaded[0].Error;
    ExpectSameRecord(*loaded[0].Record, written);
  }
  // The stored record is at stage Undone, while Remove gets an Approved sample. The file still
  // goes, so removal does not depend on the stage.
  store.Remove(SampleRecord());
  EXPECT_TRUE(store.Load().empty());
  // Nothing else is left behind in the folder, such as a temporary file.
  EXPECT_TRUE(FileNames(dir.path() / "Pagamentos").empty());
}

TEST(PaymentRecordStore, FailedWriteLeavesThePreviousStateWholeAndNoTemporaryFile) {
  const AtomicWriteStep steps[] = {AtomicWriteStep::Create, AtomicWriteStep::Write, AtomicWriteStep::Sync,
                                   AtomicWriteStep::Rename};
  // A fresh folder for each failing step keeps one step's leftovers from hiding another's.
  for (AtomicWriteStep failing : steps) {
    SCOPED_TRACE(static_cast<int>(failing));
    TempFolder dir;
    TPaymentRecordStore store(dir.path().string());
    const TPaymentRecord approved = SampleRecord(TPaymentStage::Approved);
    store.Save(approved);

    // The hook throws a disk-full error only at the chosen step, so each step of the atomic write
    // is interrupted once.
    SetAtomicWriteHookForTesting([failing](AtomicWriteStep step) {
      if (step == failing) throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "disco cheio");
    });
    EXPECT_THROW(store.Save(SampleRecord(TPaymentStage::Posting)), std::system_error);
    // Clearing the hook before any ASSERT means an early return cannot leave it installed for
    // later tests.
    SetAtomicWriteHookForTesting(nullptr);

    const auto loaded = store.Load();
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_TRUE(loaded[0].Record) << loaded[0].Error;
    ExpectSameRecord(*loaded[0].Record, approved);
    // Even when the rename itself fails, only the real record file remains, holding the approved
    // record.
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"pagamento_20261212_43200.json"});
  }
}

TEST(PaymentRecordStore, UnreadableFileIsReportedNotSkipped) {
  TempFolder dir;
  TPaymentRecordStore store(dir.path().string());
  // The name matches the record pattern but the JSON is cut short. outro.json does not match, so
  // it is ignored and Load yields one entry.
  std::ofstream(dir.path() / "pagamento_20261212_5.json") << "{\"stage\":\"posting\",";
  std::ofstream(dir.path() / "outro.json") << "{}";
  const auto loaded = store.Load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].Record);
  // An unreadable file comes back as an entry with no record and an error text, so callers can
  // report it.
  EXPECT_FALSE(loaded[0].Error.empty());
}

TEST(PaymentRecordStore, OnlyTemporaryFilesOfInterruptedWritesAreSweptAway) {
  TempFolder dir;
  TPaymentRecordStore store(dir.path().string());
  store.Save(SampleRecord());
  // Both dot-prefixed .tmp files are removed, one of them not a payment record's, and the count
  // returned is 2. nota.tmp lacks the store's pattern and stays.
  std::ofstream(dir.path() / ".pagamento_20261212_43200.json.123-0-456.tmp") << "{\"st";
  std::ofstream(dir.path() / ".ultimo_documento.9-1-2.tmp") << "2026";
  std::ofstream(dir.path() / "nota.tmp") << "not ours";
  EXPECT_EQ(store.RemoveLeftoverTemporaryFiles(), 2);
  auto names = FileNames(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"nota.tmp", "pagamento_20261212_43200.json"}));
}

TEST(PaymentRecordStore, DocumentNumbersNeverRepeatWithinADayAcrossRestarts) {
  TempFolder dir;
  // A document number is the seconds since midnight, raised when needed above the last number
  // given out that day.
  const TDateTime noon = EncodeDateTime(2026, 12, 12, 12, 0, 0, 0);  // 43200 s after midnight
  struct Step {
    TDateTime moment;
    int expected;
  };
  // Trace: noon gives 43200. Noon again gives 43201. 11:59:59 would be 43199, so 43202. 12:01:00
  // is 43260, above 43203, so 43260. The next day restarts at 5 seconds.
  const Step steps[] = {
      {noon, 43200},                                             // no number given out yet
      {noon, 43201},                                             // same second: one more
      {EncodeDateTime(2026, 12, 12, 11, 59, 59, 0), 43202},      // clock set back
      {EncodeDateTime(2026, 12, 12, 12, 1, 0, 0), 43260},        // the clock is ahead again
      {EncodeDateTime(2026, 12, 13, 0, 0, 5, 0), 5},             // a new day starts over
  };
  for (const Step& s : steps) {
    // A new store each time: what counts is what is on disk, as after a restart.
    TPaymentRecordStore store(dir.path().string());
    // Each step builds a new store, so the last number can only come from disk.
    EXPECT_EQ(store.NextDocument(s.moment), s.expected);
  }

  // A number that cannot be kept is not handed out, and the last one kept still counts.
  TPaymentRecordStore store(dir.path().string());
  SetAtomicWriteHookForTesting([](AtomicWriteStep step) {
    if (step == AtomicWriteStep::Write) throw std::system_error(std::make_error_code(std::errc::io_error), "falha");
  });
  // Writing the number fails, so no number is returned. The next call gives 6, one past the 5 kept
  // earlier, so the number that could not be saved is given again.
  EXPECT_THROW(store.NextDocument(EncodeDateTime(2026, 12, 13, 0, 0, 5, 0)), std::system_error);
  SetAtomicWriteHookForTesting(nullptr);
  EXPECT_EQ(store.NextDocument(EncodeDateTime(2026, 12, 13, 0, 0, 5, 0)), 6);
}

// Numbers are unique per fiscal date even when the clock moves between days.
TEST(PaymentRecordStore, ADocumentAndDateAreNeverIssuedTwiceWhateverTheClockDoes) {
  TempFolder dir;
  const TDateTime day11 = EncodeDateTime(2026, 12, 11, 12, 0, 0, 0);
  const TDateTime day12 = EncodeDateTime(2026, 12, 12, 12, 0, 0, 0);
  struct Step {
    const char* what;
    TDateTime moment;
    int expected;
  };
  // Trace: day 11 gives 43200. Day 12 starts fresh at 43200, then 43201. Back on day 11 the next
  // is 43201, after that day's 43200. Day 12 again gives 43202. On day 11 a second earlier it
  // would be 43199, but day 11 already reached 43201, so 43202.
  const Step steps[] = {
      {"yesterday, as it happened", day11, 43200},
      {"today", day12, 43200},
      {"today again", day12, 43201},
      {"clock set back a day", day11, 43201},
      {"and forward again", day12, 43202},
      {"back a day, a little earlier", day11 - 1.0 / 86400, 43202},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    TPaymentRecordStore store(dir.path().string());
    EXPECT_EQ(store.NextDocument(s.moment), s.expected);
  }
}

TEST(PaymentRecordStore, AFirstRecordNeverReplacesAnotherPaymentsFile) {
  TempFolder dir;
  TPaymentRecordStore store(dir.path().string());
  TPaymentRecord other = SampleRecord(TPaymentStage::Posted);
  store.Save(other);
  // Unlike Save, Create refuses to overwrite. An existing file of the same document and date makes
  // it throw and leaves that file intact.
  EXPECT_THROW(store.Create(SampleRecord(TPaymentStage::Approved)), std::system_error);
  const auto loaded = store.Load();
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_TRUE(loaded[0].Record);
  ExpectSameRecord(*loaded[0].Record, other);
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"pagamento_20261212_43200.json"});

  TPaymentRecord next = SampleRecord(TPaymentStage::Approved);
  next.Documento = "43201";
  // Another document number has its own file name, so Create succeeds and two records exist.
  store.Create(next);
  EXPECT_EQ(store.Load().size(), 2u);
}

// ---- the settle decision ----------------------------------------------------------------------

TEST(SettleDecision, StageAndBackEndAnswerDecideConfirmUndoOrRepost) {
  struct Case {
    TPaymentStage stage;
    std::optional<int> status;
    TSettleAction expected;
  };
  // Approved always means undo, whatever status is stored. Posting always means repost. Posted
  // confirms only for status 200 to 204: 199, 205 and a missing status undo. Undone only repeats
  // the undo notice.
  const Case cases[] = {
      {TPaymentStage::Approved, std::nullopt, TSettleAction::Undo},
      {TPaymentStage::Approved, 201, TSettleAction::Undo},  // an answer never recorded before posting
      {TPaymentStage::Posting, std::nullopt, TSettleAction::Repost},
      {TPaymentStage::Posting, 201, TSettleAction::Repost},
      {TPaymentStage::Posted, 200, TSettleAction::Confirm},
      {TPaymentStage::Posted, 201, TSettleAction::Confirm},
      {TPaymentStage::Posted, 204, TSettleAction::Confirm},
      {TPaymentStage::Posted, 199, TSettleAction::Undo},
      {TPaymentStage::Posted, 205, TSettleAction::Undo},
      {TPaymentStage::Posted, 422, TSettleAction::Undo},
      {TPaymentStage::Posted, 500, TSettleAction::Undo},
      {TPaymentStage::Posted, std::nullopt, TSettleAction::Undo},  // the request failed
      {TPaymentStage::Undone, std::nullopt, TSettleAction::NotifyUndo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.stage) << " " << c.status.value_or(-1));
    TPaymentRecord r = SampleRecord(c.stage);
    r.StatusCode = c.status;
    EXPECT_EQ(DecideSettlement(r), c.expected);
  }
}

// The status is overwritten after SampleRecord, so a posted record can be saved with no status, as
// when the request failed.
void SaveSample(TPaymentRecordStore& store, TPaymentStage stage, std::optional<int> status) {
  TPaymentRecord r = SampleRecord(stage);
  r.StatusCode = status;
  store.Save(r);
}

// A library and a back end that answer as told and remember what they were asked.
struct FakeWorld {
  // Each callback appends its line before it may throw, so a call that fails still appears in the
  // expected order.
  std::vector<std::string> calls;
  std::vector<std::string> log;
  // Finalize returns this. 0 means the library accepted the call, and the tests use -1 for a
  // refusal.
  int libraryResult = 0;
  bool libraryThrows = false;
  // A repost answers with this status. Only 201 brings payment id 1000, and the reason text is
  // present whatever the status.
  std::optional<int> repostStatus = 201;
  bool repostThrows = false;
  // An empty status makes the notice throw, standing for a back end that never answered.
  std::optional<int> noticeStatus = 200;

  // The callbacks capture this, so the FakeWorld must outlive the operations it returns.
  TSettleOperations Operations() {
    TSettleOperations ops;
    ops.Finalize = [this](bool confirma, const TPaymentRecord& r) {
      calls.push_back(std::string(confirma ? "confirm " : "undo ") + r.Documento + " " + r.DataFiscal + " " +
                      r.HoraFiscal);
      if (libraryThrows) throw std::runtime_error("biblioteca ausente");
      return libraryResult;
    };
    ops.Repost = [this](const TPaymentRecord& r) {
      calls.push_back("repost " + r.CallbackURL + " " + r.Body);
      if (repostThrows) throw std::runtime_error("Request Error timeout");
      return TCallbackAnswer{repostStatus, repostStatus == 201 ? 1000 : 0, "Code: 422 - Message: recusado", {}};
    };
    ops.NotifyUndo = [this](const TPaymentRecord& r) {
      calls.push_back("notice " + r.Documento);
      if (!noticeStatus) throw std::runtime_error("Request Error timeout");
      return TCallbackAnswer{noticeStatus, 0, "404 - Not Found", {}};
    };
    ops.Log = [this](const std::string& line) {
      log.push_back(line);
      return true;
    };
    return ops;
  }
};

TEST(SettlePaymentRecords, EachRecordIsSettledAsItsStateAndTheBackEndSay) {
  const TPaymentRecord posting = SampleRecord(TPaymentStage::Posting);
  const std::string repost = "repost " + posting.CallbackURL + " " + posting.Body;
  struct Case {
    const char* name;
    TPaymentStage stage;
    std::optional<int> recordedStatus;
    std::optional<int> repostStatus;
    bool repostThrows;
    std::vector<std::string> expectedCalls;
  };
  const std::string confirm = "confirm 43200 20261212 120000";
  const std::string undo = "undo 43200 20261212 120000";
  // Each case starts from one record and must end with the folder empty. The log must say
  // confirmed when a confirm was called and undone otherwise.
  const Case cases[] = {
      {"approved", TPaymentStage::Approved, std::nullopt, 201, false, {undo}},
      {"posting, accepted again", TPaymentStage::Posting, std::nullopt, 201, false, {repost, confirm}},
      {"posting, refused", TPaymentStage::Posting, std::nullopt, 422, false, {repost, undo}},
      // Without an answer the back end may hold the payment: it is told of the undo.
      {"posting, no answer", TPaymentStage::Posting, std::nullopt, 201, true, {repost, undo, "notice 43200"}},
      {"posted, accepted", TPaymentStage::Posted, 201, 201, false, {confirm}},
      {"posted, refused", TPaymentStage::Posted, 422, 201, false, {undo}},
      {"posted, no answer", TPaymentStage::Posted, std::nullopt, 201, false, {undo, "notice 43200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    TPaymentRecordStore store(dir.path().string());
    SaveSample(store, c.stage, c.recordedStatus);

    FakeWorld world;
    world.repostStatus = c.repostStatus;
    world.repostThrows = c.repostThrows;
    // A return of 0 means no record was kept for later.
    EXPECT_EQ(SettlePaymentRecords(store, world.Operations()), 0);
    EXPECT_EQ(world.calls, c.expectedCalls);
    EXPECT_TRUE(FileNames(dir.path()).empty());
    const bool confirmed = std::find(c.expectedCalls.begin(), c.expectedCalls.end(), confirm) != c.expectedCalls.end();
    const std::string logged = confirmed ? "Pagamento pendente confirmado: Documento: 43200"
                                         : "Pagamento pendente desfeito: Documento: 43200";
    EXPECT_TRUE(std::any_of(world.log.begin(), world.log.end(),
                            [&](const std::string& line) { return line.find(logged) != std::string::npos; }))
        << testing::PrintToString(world.log);
  }
}

// A payment undone after a callback that may have reached the back end: the back end is told, and
// the record lasts until it acknowledges.
TEST(SettlePaymentRecords, UndoAfterAnUnknownAnswerIsToldToTheBackEndUntilAcknowledged) {
  const std::string undo = "undo 43200 20261212 120000";
  struct Case {
    const char* name;
    TPaymentStage stage;
    std::optional<int> recordedStatus;
    bool repostThrows;
    std::optional<int> noticeStatus;
    std::vector<std::string> expectedCalls;
    bool kept;  // left as "undone" for the next time
  };
  const TPaymentRecord posting = SampleRecord(TPaymentStage::Posting);
  const std::string repost = "repost " + posting.CallbackURL + " " + posting.Body;
  // Acknowledgement is status 200 or 204. A notice that throws or gets 404 leaves the record as
  // Undone and is counted as kept. A back end that answered with a refusal is not told.
  const Case cases[] = {
      {"posted without an answer, acknowledged", TPaymentStage::Posted, std::nullopt, false, 200,
       {undo, "notice 43200"}, false},
      {"posted without an answer, back end silent", TPaymentStage::Posted, std::nullopt, false, std::nullopt,
       {undo, "notice 43200"}, true},
      {"posted without an answer, notice unknown to it", TPaymentStage::Posted, std::nullopt, false, 404,
       {undo, "notice 43200"}, true},
      {"posting, back end down", TPaymentStage::Posting, std::nullopt, true, std::nullopt,
       {repost, undo, "notice 43200"}, true},
      {"posting, back end down, notice acknowledged", TPaymentStage::Posting, std::nullopt, true, 204,
       {repost, undo, "notice 43200"}, false},
      {"undone, acknowledged now", TPaymentStage::Undone, std::nullopt, false, 200, {"notice 43200"}, false},
      {"undone, still silent", TPaymentStage::Undone, std::nullopt, false, std::nullopt, {"notice 43200"}, true},
      // The back end answered: it said it does not hold the payment, so there is nothing to tell.
      {"posted and refused", TPaymentStage::Posted, 422, false, 200, {undo}, false},
      {"never posted", TPaymentStage::Approved, std::nullopt, false, 200, {undo}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    TPaymentRecordStore store(dir.path().string());
    SaveSample(store, c.stage, c.recordedStatus);

    FakeWorld world;
    world.repostThrows = c.repostThrows;
    world.noticeStatus = c.noticeStatus;
    EXPECT_EQ(SettlePaymentRecords(store, world.Operations()), c.kept ? 1 : 0);
    EXPECT_EQ(world.calls, c.expectedCalls);
    const auto loaded = store.Load();
    ASSERT_EQ(loaded.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      ASSERT_TRUE(loaded[0].Record);
      EXPECT_EQ(loaded[0].Record->Stage, TPaymentStage::Undone);
      // The library is never asked again: the next pass only repeats the notice.
      FakeWorld later;
      EXPECT_EQ(SettlePaymentRecords(store, later.Operations()), 0);
      EXPECT_EQ(later.calls, std::vector<std::string>{"notice 43200"});
      EXPECT_TRUE(store.Load().empty());
    }
  }
}

// Whether the back end holds the payment is its status alone; what `data` holds only decides
// what the front end is shown as the payment's id.
TEST(CallbackAnswer, AnAcceptanceIsAnAcceptanceWhateverItsData) {
  struct Case {
    int status;
    const char* body;
    bool accepted;
    long long paymentId;
    std::string unreadable;
    std::string reason;
  };
  // Only the status decides acceptance. data gives PaymentId when it is an integer, or a numeric
  // string, within 32-bit range: -2147483648 fits and 3000000000 does not. A value that does not
  // fit, a fraction, a non-numeric string or an object is kept as text instead. A refusal reason
  // uses the JSON message when one is given, and the status text otherwise.
  const Case cases[] = {
      {201, R"({"data":123})", true, 123, "", ""},
      {201, R"({"data":"123"})", true, 123, "", ""},
      {200, R"({"data":-2147483648})", true, -2147483648LL, "", ""},
      {200, R"({})", true, 0, "", ""},
      {204, "", true, 0, "", ""},
      {200, "not json", true, 0, "", ""},
      {201, R"({"data":3000000000})", true, 0, "3000000000", ""},
      {201, R"({"data":"abc"})", true, 0, "abc", ""},
      {201, R"({"data":1.5})", true, 0, "1,5", ""},
      {202, R"({"data":{"id":7}})", true, 0, R"({"id":7})", ""},
      {422, R"({"message":"Venda encerrada","data":9})", false, 0, "", "Code: 422 - Message: Venda encerrada"},
      {500, "oops", false, 0, "", "500 - Internal Server Error"},
      {199, R"({"data":5})", false, 0, "", "199 - Informational"},
      {205, R"({"data":5})", false, 0, "", "205 - Reset Content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The status text only shows in the reason of a refused answer. The accepted cases get one
    // too, but it is never shown.
    const std::string text = c.status == 500 ? "Internal Server Error" : c.status == 199 ? "Informational"
                                                                        : "Reset Content";
    const TCallbackAnswer answer = ReadCallbackAnswer(c.status, text, c.body);
    EXPECT_EQ(answer.Accepted(), c.accepted);
    EXPECT_EQ(answer.StatusCode, c.status);
    EXPECT_EQ(answer.PaymentId, c.paymentId);
    EXPECT_EQ(answer.UnreadablePaymentId, c.unreadable);
    EXPECT_EQ(answer.Reason, c.reason);
  }
}

TEST(UndoNotice, NamesThePaymentAsTheCallbackBodyDid) {
  TPaymentRecord r = SampleRecord(TPaymentStage::Undone);
  r.Body =
      "{\"type\":\"result\",\"status\":\"approved\",\"message\":\"x\",\"transaction_data\":[{\"sale_id\":42,"
      "\"operation\":\"credit\",\"nsu_code\":\"000123\",\"transaction_date_time\":\"2026-12-12T15:00:00Z\"}]}";
  // The notice copies sale_id, operation, nsu_code and transaction_date_time from the first
  // transaction_data entry, and gives ValorCentavos 1250 as 12.5.
  EXPECT_EQ(UndoNoticeBody(r),
            "{\"type\":\"undo\",\"sale_id\":42,\"operation\":\"credit\",\"nsu_code\":\"000123\","
            "\"transaction_date_time\":\"2026-12-12T15:00:00Z\",\"transaction_value\":12.5}");
}

TEST(SettlePaymentRecords, RecordTheLibraryRefusesStaysAndIsNeverPostedTwice) {
  // Refusal is tested both as a -1 result and as a throw.
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    TempFolder dir;
    TPaymentRecordStore store(dir.path().string());
    store.Save(SampleRecord(TPaymentStage::Posting));

    FakeWorld world;
    world.libraryResult = -1;
    world.libraryThrows = throws;
    EXPECT_EQ(SettlePaymentRecords(store, world.Operations()), 1);
    // The two calls are the repost and the confirm that the library refused.
    ASSERT_EQ(world.calls.size(), 2u);
    ASSERT_FALSE(world.log.empty());
    EXPECT_NE(world.log.back().find("mantido para o próximo início"), std::string::npos) << world.log.back();
    // The back end's answer is kept with it.
    auto loaded = store.Load();
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_TRUE(loaded[0].Record);
    // The record moves to Posted with the repost's 201 and id 1000, so the next pass confirms
    // without posting again.
    EXPECT_EQ(loaded[0].Record->Stage, TPaymentStage::Posted);
    EXPECT_EQ(loaded[0].Record->StatusCode, 201);
    EXPECT_EQ(loaded[0].Record->PaymentId, 1000);

    FakeWorld later;
    EXPECT_EQ(SettlePaymentRecords(store, later.Operations()), 0);
    EXPECT_EQ(later.calls, std::vector<std::string>{"confirm 43200 20261212 120000"});
    EXPECT_TRUE(store.Load().empty());
  }
}

TEST(SettlePaymentRecords, UnreadableRecordStaysAndOthersAreStillSettled) {
  TempFolder dir;
  TPaymentRecordStore store(dir.path().string());
  // This file matches the record pattern but cannot be parsed. It counts as kept and stays, while
  // the readable record is still undone and removed.
  std::ofstream(dir.path() / "pagamento_20261212_5.json") << "torn";
  TPaymentRecord r = SampleRecord(TPaymentStage::Approved);
  store.Save(r);
  FakeWorld world;
  EXPECT_EQ(SettlePaymentRecords(store, world.Operations()), 1);
  EXPECT_EQ(world.calls, std::vector<std::string>{"undo 43200 20261212 120000"});
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"pagamento_20261212_5.json"});
}

TEST(SettlePaymentRecords, ACopyUnderAnotherNameIsSettledOnceAndTheLoadedFileIsTheOneRemoved) {
  TempFolder dir;
  TPaymentRecordStore store(dir.path().string());
  store.Save(SampleRecord(TPaymentStage::Posted));
  // The record and a copy of it under another name: one settlement, both files gone.
  fs::copy_file(dir.path() / "pagamento_20261212_43200.json", dir.path() / "pagamento_20261212_43200 (1).json");
  FakeWorld world;
  EXPECT_EQ(SettlePaymentRecords(store, world.Operations()), 0);
  EXPECT_EQ(world.calls, std::vector<std::string>{"confirm 43200 20261212 120000"});
  EXPECT_TRUE(FileNames(dir.path()).empty());

  // Only a file of another name: it is the one removed, so the next pass finds nothing.
  store.Save(SampleRecord(TPaymentStage::Posted));
  // Only a differently named file is left. The test requires that this loaded file is the one
  // deleted, not a file named after the document.
  fs::rename(dir.path() / "pagamento_20261212_43200.json", dir.path() / "pagamento_copia.json");
  FakeWorld again;
  EXPECT_EQ(SettlePaymentRecords(store, again.Operations()), 0);
  EXPECT_EQ(again.calls, std::vector<std::string>{"confirm 43200 20261212 120000"});
  EXPECT_TRUE(FileNames(dir.path()).empty());
  FakeWorld nothing;
  EXPECT_EQ(SettlePaymentRecords(store, nothing.Operations()), 0);
  EXPECT_TRUE(nothing.calls.empty());
}

TEST(SettlePaymentRecords, ACopyWhoseOriginalTheLibraryRefusedWaitsWithIt) {
  TempFolder dir;
  TPaymentRecordStore store(dir.path().string());
  store.Save(SampleRecord(TPaymentStage::Posted));
  fs::copy_file(dir.path() / "pagamento_20261212_43200.json", dir.path() / "pagamento_20261212_43200_b.json");
  FakeWorld world;
  world.libraryResult = -1;
  // The library refuses the original, so the copy is not finalised either. Both files are counted
  // as kept and both stay.
  EXPECT_EQ(SettlePaymentRecords(store, world.Operations()), 2);
  EXPECT_EQ(world.calls, std::vector<std::string>{"confirm 43200 20261212 120000"});
  EXPECT_EQ(FileNames(dir.path()).size(), 2u);
}

TEST(SettlePaymentRecords, RecordOfANewerVersionIsKeptAndNotSettled) {
  TempFolder dir;
  TPaymentRecordStore store(dir.path().string());
  store.Save(SampleRecord(TPaymentStage::Posted));
  std::string text;
  {
    std::ifstream in(dir.path() / "pagamento_20261212_43200.json");
    std::getline(in, text);
  }
  const std::string current = "\"version\":" + std::to_string(kPaymentRecordVersion);
  // The version must be the first member, right after the opening brace, for this in-place rewrite
  // to work.
  ASSERT_EQ(text.find(current), 1u) << text;
  text.replace(1, current.size(), "\"version\":" + std::to_string(kPaymentRecordVersion + 1));
  std::ofstream(dir.path() / "pagamento_20261212_43200.json") << text << "\n";

  const auto loaded = store.Load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].Record);
  // A record with a higher version is not parsed. Load reports the version found, settlement makes
  // no calls, logs why and keeps the file.
  EXPECT_EQ(loaded[0].NewerVersion, kPaymentRecordVersion + 1);
  FakeWorld world;
  EXPECT_EQ(SettlePaymentRecords(store, world.Operations()), 1);
  EXPECT_TRUE(world.calls.empty());
  ASSERT_FALSE(world.log.empty());
  EXPECT_NE(world.log.back().find("versão mais nova"), std::string::npos) << world.log.back();
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"pagamento_20261212_43200.json"});
}

TEST(PaymentRecordStore, RecordOfTheFirstVersionWithoutAVersionMemberStillReads) {
  TempFolder dir;
  TPaymentRecordStore store(dir.path().string());
  // A record with no version member at all still loads, and its 201 status counts as accepted.
  std::ofstream(dir.path() / "pagamento_20261212_43200.json")
      << R"({"stage":"posted","document":"43200","fiscal_date":"20261212","fiscal_time":"120000",)"
      << R"("operation":"credit","amount_cents":1250,"nsu":"000001","sale_id":42,"company_id":7,)"
      << R"("config":{"EnderecoIP":"127.0.0.1","CodigoLoja":"00000001","NumeroTerminal":"SE150003",)"
      << R"("ParametrosAdicionais":[],"CNPJLoja":"","CNPJZeVede":"","Operador":"operador","Restricoes":""},)"
      << R"("callback_url":"https://127.0.0.1:8443/","body":"{}","status_code":201,"payment_id":1000})" << "\n";
  const auto loaded = store.Load();
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_TRUE(loaded[0].Record) << loaded[0].Error;
  EXPECT_TRUE(loaded[0].Record->Accepted());
}

TEST(SettlePaymentRecords, OlderDocumentsComeFirst) {
  TempFolder dir;
  TPaymentRecordStore store(dir.path().string());
  for (const char* doc : {"43201", "9", "43200"}) {
    TPaymentRecord r = SampleRecord();
    r.Documento = doc;
    store.Save(r);
  }
  TPaymentRecord yesterday = SampleRecord();
  yesterday.DataFiscal = "20261211";
  yesterday.Documento = "86000";
  store.Save(yesterday);
  FakeWorld world;
  EXPECT_EQ(SettlePaymentRecords(store, world.Operations()), 0);
  // Records are settled by fiscal date and then by document number as a number: "9" comes before
  // "43200", which a plain text comparison would reverse.
  EXPECT_EQ(world.calls, (std::vector<std::string>{"undo 86000 20261211 120000", "undo 9 20261212 120000",
                                                   "undo 43200 20261212 120000", "undo 43201 20261212 120000"}));
}

}  // namespace
