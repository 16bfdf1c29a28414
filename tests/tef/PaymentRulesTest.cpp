/*
 * Checks the pure dialogue and payment rules, each against a table of inputs and expected outputs.
 * The rules cover how a client's answer picks a menu line, how modal results answer a cancel
 * question, and what a client message does at a prompt or while the library waits. They also cover
 * how one value is written into a result's transaction data and how text with a decimal comma
 * becomes money or an integer. Each table loop wraps its case in SCOPED_TRACE, so a failure names
 * the input that caused it. The tests share no state beyond the two builders in the anonymous
 * namespace.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "tef/DialogueRules.h"
#include "tef/DmSitef.h"
#include "tef/JsonWriter.h"
#include "tef/RequestText.h"

namespace {

// Puts data under transaction_data in an approved result message, the shape
// SetTransactionDataValue searches for its first entry.
JsonValue ResultWith(JsonValue data) {
  JsonValue r = JsonValue::Object();
  r.Add("type", "result").Add("status", "approved").Add("transaction_data", std::move(data));
  return r;
}

// One transaction entry whose payment_id of 1 shows whether this entry or a replaced copy ended up
// in the dump.
JsonValue Entry() { return JsonValue::Object().Add("sale_id", 42).Add("payment_id", 1).Add("receipt", JsonValue::Array()); }

}  // namespace

TEST(PaymentRules, FieldOperationNames) {
  // Each operation maps to one lower-case name; the security one keeps its accented UTF-8
  // spelling, so EXPECT_STREQ compares it byte for byte.
  const std::pair<TZuCliSiTefCliSiTefOperacaoCampo, const char*> cases[] = {
      {tcString, "string"}, {tcCurrency, "currency"}, {tcCMC7, "cmc7"}, {tcBarCode, "barcode"}, {tcSeguranca, "segurança"}};
  for (const auto& [op, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_STREQ(FieldOperationName(op), name);
  }
}

TEST(PaymentRules, MenuMatching) {
  // The line at index 1 repeats at index 3, so a match on that text must report index 1.
  const std::vector<std::string> options = {"1:Cheque", "2:Cartão de Débito", "3:Cartao de Credito", "2:Cartão de Débito"};
  struct Case {
    const char* response;
    int index;
  };
  // Responses are trimmed, tabs included, and compared without regard to case. Text after the
  // colon alone finds no line, and neither does a code with nothing after its colon, trailing
  // punctuation or blank input.
  const Case cases[] = {
      {"1:Cheque", 0},
      {"1:CHEQUE", 0},
      {"  3:cartao de credito \t", 2},
      {"2:CARTÃO DE DÉBITO", 1},  // accented capitals fold too; the first equal line wins
      {"2", 1},                   // the code in front of ":" names its line
      {" 3 ", 2},
      {"4", -1},
      {"2:", -1},
      {"Cheque", -1},
      {"1:Cheque;", -1},
      {"", -1},
      {"   ", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    EXPECT_EQ(FindMenuOption(options, c.response), c.index);
  }
  // With no options every response gives -1, whether it is a whole line or a code.
  EXPECT_EQ(FindMenuOption({}, "1:Cheque"), -1);
  EXPECT_EQ(FindMenuOption({}, "1"), -1);
  // A whole line wins over a code, wherever it stands; a line without ":" has no code.
  EXPECT_EQ(FindMenuOption({"1:A", "2:B", "1"}, "1"), 2);
  // The code also matches without regard to case, so "x" finds "X:Com" at index 1, because "Sem
  // codigo" offers no code.
  EXPECT_EQ(FindMenuOption({"Sem codigo", "X:Com"}, "x"), 1);
  // A line without a colon matches only whole, so a prefix of it finds nothing.
  EXPECT_EQ(FindMenuOption({"Sem codigo"}, "Sem"), -1);
}

TEST(PaymentRules, CancelQuestionAnswers) {
  // Only modal result 6 confirms, 7 and 1 withdraw the cancel, and 0 leaves the question standing.
  const std::pair<int, TCancelAnswer> cases[] = {
      {6, TCancelAnswer::Confirmed},  // "Sim"
      {7, TCancelAnswer::Withdrawn},  // "Não"
      {1, TCancelAnswer::Withdrawn},  // "Reimprimir"
      {0, TCancelAnswer::Standing},   // timeout, acknowledgement, unknown text, cancel request
  };
  for (const auto& [modal, answer] : cases) {
    SCOPED_TRACE(modal);
    EXPECT_EQ(CancelAnswerOf(modal), answer);
  }
}

TEST(PaymentRules, WhatAMessageDoesAtAPrompt) {
  using K = TPromptKind;
  using U = TClientMessageUse;
  const std::optional<std::string> none;
  struct Case {
    K prompt;
    const char* route;
    std::optional<std::string> type;
    U use;
  };
  // Confirmation and question answer each other's prompts, while menu and collect answer only
  // their own kind. The route must be exactly "/transaction" in lower case. "/transaction/cancel"
  // is a cancel request whatever its type, even none.
  const Case cases[] = {
      {K::Confirmation, "/transaction", "confirmation", U::Answer},
      {K::Confirmation, "/transaction", "question", U::Answer},
      {K::Question, "/transaction", "question", U::Answer},
      {K::Question, "/transaction", "confirmation", U::Answer},
      {K::Menu, "/transaction", "menu", U::Answer},
      {K::Collect, "/transaction", "collect", U::Answer},
      // Without a type it still counts, so that the prompt can say what is missing.
      {K::Menu, "/transaction", none, U::Answer},
      // A late answer of another prompt.
      {K::Question, "/transaction", "menu", U::Drop},
      {K::Menu, "/transaction", "confirmation", U::Drop},
      {K::Collect, "/transaction", "question", U::Drop},
      {K::Menu, "/transaction", "collect", U::Drop},
      // A second transaction request.
      {K::Question, "/transaction", "transaction", U::Drop},
      {K::Menu, "/transaction", "cancellation", U::Drop},
      {K::Confirmation, "/transaction", "reprint", U::Drop},
      // Other routes.
      {K::Question, "/pinpad/status", "status", U::Drop},
      {K::Confirmation, "/version", "version", U::Drop},
      {K::Collect, "/print", "print", U::Drop},
      {K::Menu, "/session/start", "session", U::Drop},
      {K::Question, "/Transaction", "question", U::Drop},
      {K::Question, "/transaction/cancel", "cancellation", U::CancelRequest},
      {K::Collect, "/transaction/cancel", none, U::CancelRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.type.value_or("(none)") + " at " +
                 std::to_string(static_cast<int>(c.prompt)));
    EXPECT_EQ(UseAtPrompt(c.prompt, c.route, c.type), c.use);
  }
}

TEST(PaymentRules, WhatAMessageDoesWhileTheLibraryWaits) {
  using U = TClientMessageUse;
  const std::optional<std::string> none;
  struct Case {
    const char* route;
    std::optional<std::string> type;
    U use;
  };
  // While the library waits, the type decides. Exactly "cancellation" is a cancel request from any
  // route but "/transaction", and every other message, answers included, is dropped.
  const Case cases[] = {
      {"/transaction/cancel", "cancellation", U::CancelRequest},
      {"", "cancellation", U::CancelRequest},  // the route of a cancellation is not looked at
      {"/pinpad/status", "cancellation", U::CancelRequest},
      // The cancellation of an earlier payment is a second transaction request, not a cancel.
      {"/transaction", "cancellation", U::Drop},
      // No answer is kept for a prompt not yet asked.
      {"/transaction", "question", U::Drop},
      {"/transaction", "menu", U::Drop},
      {"/transaction", "confirmation", U::Drop},
      {"/transaction", "transaction", U::Drop},
      {"/pinpad/status", "status", U::Drop},
      {"/transaction/cancel", none, U::Drop},
      {"/transaction/cancel", "Cancellation", U::Drop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.type.value_or("(none)"));
    EXPECT_EQ(UseWhileLibraryWaits(c.route, c.type), c.use);
  }
}

TEST(PaymentRules, SetTransactionDataValueReplacesInTheFirstEntry) {
  JsonValue data = JsonValue::Array();
  // Two entries show that only the first one is written.
  data.Push(Entry()).Push(Entry());
  JsonValue result = ResultWith(std::move(data));

  EXPECT_TRUE(TDmSitef::SetTransactionDataValue(result, "payment_id", 123));
  EXPECT_TRUE(TDmSitef::SetTransactionDataValue(result, "company_id", 7));
  EXPECT_TRUE(TDmSitef::SetTransactionDataValue(result, "note", "texto"));
  EXPECT_TRUE(TDmSitef::SetTransactionDataValue(result, "flag", true));
  EXPECT_TRUE(TDmSitef::SetTransactionDataValue(result, "value", 12.5));
  EXPECT_TRUE(TDmSitef::SetTransactionDataValue(result, "nothing", nullptr));
  // A replaced key leaves its place and moves to the end, so payment_id now follows receipt. The
  // new keys come after it in call order, and nullptr is written as JSON null.
  EXPECT_EQ(result.Dump(),
            R"({"type":"result","status":"approved","transaction_data":[)"
            R"({"sale_id":42,"receipt":[],"payment_id":123,"company_id":7,"note":"texto","flag":true,"value":12.5,"nothing":null},)"
            R"({"sale_id":42,"payment_id":1,"receipt":[]}]})");
}

TEST(PaymentRules, SetTransactionDataValueNeedsAnEntry) {
  struct Case {
    const char* name;
    JsonValue result;
  };
  // None of these shapes has an object at transaction_data[0]. The call must return false and
  // leave the dump exactly as it was.
  Case cases[] = {
      {"no transaction_data", JsonValue::Object().Add("type", "result")},
      {"empty array", ResultWith(JsonValue::Array())},
      {"not an array", ResultWith(JsonValue("x"))},
      {"entry not an object", ResultWith(JsonValue::Array().Push(1))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.result.Dump();
    EXPECT_FALSE(TDmSitef::SetTransactionDataValue(c.result, "payment_id", 1));
    EXPECT_EQ(c.result.Dump(), before);
  }
}

TEST(PaymentRules, RegionalAmounts) {
  // raw holds the amount times 10000, so "12,5" gives 125000 and half a unit, "0,00005", gives 1.
  // The comma is the decimal mark, a sign or exponent is read, and blanks around the text are
  // ignored.
  const std::pair<const char*, int64_t> good[] = {
      {"12,5", 125000}, {"12", 120000}, {" 0,01 ", 100}, {"-3,25", -32500}, {"1,5E2", 1500000},
      {",5", 5000},     {"12,", 120000}, {"0,00005", 1},  {"+7", 70000}};
  for (const auto& [text, raw] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StrToCurrency(text).raw, raw);
  }
  // A dot, a thousands separator, trailing letters, a lone sign or comma, an incomplete exponent
  // and an out-of-range value are all refused. Each throws an invalid_argument whose message
  // quotes the text.
  for (const char* text : {"12.50", "", " ", "1.234,50", "abc", "12,5x", "1e", ",", "-", "1e400"}) {
    SCOPED_TRACE(text);
    try {
      StrToCurrency(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' is not a valid floating point value");
    }
  }
}

TEST(PaymentRules, RegionalIntegers) {
  // The range is that of a 32-bit signed int: its minimum parses and one above its maximum throws.
  // A decimal comma, empty text and a leading letter throw too.
  EXPECT_EQ(StrToInt(" 42 "), 42);
  EXPECT_EQ(StrToInt("-2147483648"), -2147483648LL);
  for (const char* text : {"2147483648", "4,0", "", "x1"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(StrToInt(text), std::invalid_argument);
  }
}
