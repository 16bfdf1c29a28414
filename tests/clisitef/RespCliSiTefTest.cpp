/*
 * Tests the response object that stores the fields of a CliSiTef dialogue and maps them to
 * properties. GravaInformacao stores a field code and value, and ConteudoToProperty derives the
 * typed properties from everything stored, so it runs after the fields. EscaparTexto and
 * DesescaparTexto turn control and high bytes into \xHH text so each stored value stays one
 * key-value line. The cases cover the payment modality, receipts split into lines, installments
 * numbered by arrival, values kept across Clear, the total, the start entries stored under code
 * 899, and copying with Assign.
 */
#include "clisitef/ZuCliSiTefRespCliSiTef.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DateTime.h"

namespace {

class RespCliSiTefTest : public ::testing::Test {
 protected:
  // Stores fields as the dialogue does and maps them.
  void Mapear(const std::vector<std::pair<int, std::string>>& campos) {
    // Mapping runs once, after every field is stored, as it does at the end of a dialogue.
    for (const auto& [codigo, valor] : campos) resp.GravaInformacao(codigo, valor);
    resp.ConteudoToProperty();
  }
  TZuCliSiTefRespCliSiTef resp;
};

// Bytes below 0x20 and from 0x80 up become \x with two uppercase hex digits. 0x7F and printable
// ASCII stay as they are, and an embedded NUL is escaped too.
TEST(EscaparTextoTest, EscapesControlAndHighBytesOnly) {
  EXPECT_EQ(TZuCliSiTefRespCliSiTef::EscaparTexto(std::string("A\n\xE7", 3)), "A\\x0A\\xE7");
  EXPECT_EQ(TZuCliSiTefRespCliSiTef::EscaparTexto(std::string("\x7F ~\x1F\x80", 5)), "\x7F ~\\x1F\\x80");
  EXPECT_EQ(TZuCliSiTefRespCliSiTef::EscaparTexto(std::string("\0", 1)), "\\x00");
}

// Lowercase hex digits decode the same as uppercase ones.
TEST(DesescaparTextoTest, Cases) {
  struct Caso {
    std::string entrada, esperado;
  } casos[] = {
      {"A\\x0A\\xE7", std::string("A\n\xE7")},
      {"\\x5Cx41", "A"},              // a replacement that makes a new escape is undone later
      {"\\xZZfim", " fim"},           // not hex: a blank
      {"fim\\x", "fim "},             // nothing after the escape
      {"\\x4", std::string("\x04")},  // one digit left
      {"\\x41\\x41-\\x41", "AA-A"},   // every occurrence of the same escape
      {"sem escape", "sem escape"},
      {"\\xe7", std::string("\xE7")},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.entrada);
    EXPECT_EQ(TZuCliSiTefRespCliSiTef::DesescaparTexto(c.entrada), c.esperado);
  }
}

// The escape and unescape round trip restores every one of the remaining 255 byte values in order.
TEST(DesescaparTextoTest, RoundTripOfEveryByte) {
  std::string todos;
  for (int b = 0; b < 256; ++b) todos += static_cast<char>(b);
  todos.erase(todos.find('\\'), 1);  // a literal "\x" in the text is not escaped on the way in
  EXPECT_EQ(TZuCliSiTefRespCliSiTef::DesescaparTexto(TZuCliSiTefRespCliSiTef::EscaparTexto(todos)), todos);
}

// ModalidadePagto keeps the raw text. In these cases, 0200 gives credit in cash, 0103 debit with
// ADM installments, 0202 credit with store installments, 0101 debit pre-dated, and 0504 neither
// with opOutras.
TEST_F(RespCliSiTefTest, ModalidadePagtoSetsDebitCreditAndInstallmentKind) {
  struct Caso {
    std::string modalidade;
    bool debito, credito;
    TZuCliSiTefRespTipoOperacao tipo;
    TZuCliSiTefRespParceladoPor parceladoPor;
  } casos[] = {
      {"0200", false, true, opAvista, parcNenhum},
      {"0103", true, false, opParcelado, parcADM},
      {"0202", false, true, opParcelado, parcLoja},
      {"0101", true, false, opPreDatado, parcNenhum},
      {"0504", false, false, opOutras, parcNenhum},
      {"XX", false, false, opAvista, parcNenhum},  // not a number counts as 0
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.modalidade);
    TZuCliSiTefRespCliSiTef r;
    r.GravaInformacao(100, c.modalidade);
    r.ConteudoToProperty();
    EXPECT_EQ(r.ModalidadePagto(), c.modalidade);
    EXPECT_EQ(r.Debito(), c.debito);
    EXPECT_EQ(r.Credito(), c.credito);
    EXPECT_EQ(r.TipoOperacao(), c.tipo);
    EXPECT_EQ(r.ParceladoPor(), c.parceladoPor);
  }
}

// A cash modality leaves ParceladoPor as the earlier mapping set it, while TipoOperacao and the
// credit flag follow the new value.
TEST_F(RespCliSiTefTest, CashModalityKeepsTheEarlierInstallmentPlan) {
  Mapear({{100, "0203"}});
  ASSERT_EQ(resp.ParceladoPor(), parcADM);
  Mapear({{100, "0200"}});
  EXPECT_EQ(resp.ParceladoPor(), parcADM);
  EXPECT_EQ(resp.TipoOperacao(), opAvista);
  EXPECT_TRUE(resp.Credito());
  EXPECT_FALSE(resp.Debito());
}

// A value of "1" in field 501 maps to 'F' and "0" to 'J'.
TEST_F(RespCliSiTefTest, PersonKindFrom501) {
  Mapear({{501, "1"}});
  EXPECT_EQ(resp.TipoPessoa(), 'F');
  Mapear({{501, "0"}});
  EXPECT_EQ(resp.TipoPessoa(), 'J');
}

// Line feeds split the receipt, and a trailing line feed adds no empty last line.
// QtdLinhasComprovante follows the first via (3 lines), and ComprovanteRecebido is set.
TEST_F(RespCliSiTefTest, ReceiptWithLineFeedsGivesOneLinePerPiece) {
  Mapear({{121, "LINHA 1\nLINHA 2\nLINHA 3\n"}, {122, "VIA 2\nFIM"}});
  EXPECT_EQ(resp.ImagemComprovante1aVia(), (TZuCliSiTefComprovante{"LINHA 1", "LINHA 2", "LINHA 3"}));
  EXPECT_EQ(resp.ImagemComprovante2aVia(), (TZuCliSiTefComprovante{"VIA 2", "FIM"}));
  EXPECT_EQ(resp.QtdLinhasComprovante(), 3);
  EXPECT_TRUE(resp.ComprovanteRecebido);
  // The stored entry is one key-value line.
  EXPECT_EQ(resp.Conteudo().LeInformacao(121, 0).AsString(), "LINHA 1\\x0ALINHA 2\\x0ALINHA 3\\x0A");
}

// Each CR LF gives the line followed by an empty one, so two lines become four, and the second via
// stays empty.
TEST_F(RespCliSiTefTest, ReceiptWithCrLfGainsAnEmptyLineAfterEachLine) {
  Mapear({{121, "LINHA 1\r\nLINHA 2\r\n"}});
  EXPECT_EQ(resp.ImagemComprovante1aVia(), (TZuCliSiTefComprovante{"LINHA 1", "", "LINHA 2", ""}));
  EXPECT_TRUE(resp.ImagemComprovante2aVia().empty());
  EXPECT_EQ(resp.QtdLinhasComprovante(), 4);
}

// High bytes are stored escaped, and the via comes back as text with the accented characters.
TEST_F(RespCliSiTefTest, ReceiptByte231IsEscapedAndComesBack) {
  Mapear({{121, "CART\xC3O D\xC9" "BITO \xE7"}});
  EXPECT_EQ(resp.Conteudo().LeInformacao(121, 0).AsString(), "CART\\xC3O D\\xC9BITO \\xE7");
  ASSERT_EQ(resp.ImagemComprovante1aVia().size(), 1u);
  EXPECT_EQ(resp.ImagemComprovante1aVia()[0], "CARTÃO DÉBITO ç");
}

// Code 511 sets the installment count even though 505 is stored after it.
TEST_F(RespCliSiTefTest, Code511WinsOver505) {
  Mapear({{511, "6"}, {505, "3"}});
  EXPECT_EQ(resp.QtdParcelas(), 6);
}

// Each repeated 141 or 142 is stored under the next sequence (1, 2, 3), with nothing under 0.
// Installments are built in arrival order, with dates as ddmmyyyy (10012025 gives 10 January 2025)
// and amounts in cents. NSUParcela stays empty when no NSU is sent.
TEST_F(RespCliSiTefTest, InstallmentsAreNumberedInArrivalOrder) {
  Mapear({{505, "3"},
          {141, "10012025"}, {142, "3334"},
          {141, "10022025"}, {142, "3333"},
          {141, "10032025"}, {142, "3333"}});
  for (int s = 1; s <= 3; ++s) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(resp.Conteudo().LeInformacao(141, s).AsString().empty());
    EXPECT_FALSE(resp.Conteudo().LeInformacao(142, s).AsString().empty());
  }
  EXPECT_TRUE(resp.Conteudo().LeInformacao(141, 0).AsString().empty());
  ASSERT_EQ(resp.Parcelas().Count(), 3);
  EXPECT_EQ(resp.Parcelas().GetObject(0).Vencimento, EncodeDate(2025, 1, 10));
  EXPECT_EQ(resp.Parcelas().GetObject(0).Valor, Currency::FromCents(3334));
  EXPECT_EQ(resp.Parcelas().GetObject(2).Vencimento, EncodeDate(2025, 3, 10));
  EXPECT_EQ(resp.Parcelas().GetObject(2).Valor, Currency::FromCents(3333));
  EXPECT_TRUE(resp.Parcelas().GetObject(1).NSUParcela.empty());
}

// An empty value adds no entry and does not advance the sequence, so the next 141 lands on
// sequence 2.
TEST_F(RespCliSiTefTest, EmptyInstallmentValueAddsNothing) {
  resp.GravaInformacao(141, "10012025");
  const int antes = resp.Conteudo().Count();
  resp.GravaInformacao(141, "");
  EXPECT_EQ(resp.Conteudo().Count(), antes);
  resp.GravaInformacao(141, "10022025");
  EXPECT_EQ(resp.Conteudo().LeInformacao(141, 2).AsString(), "10022025");
}

// A count from 505 without any 141 entry builds no installments.
TEST_F(RespCliSiTefTest, InstallmentsNeedCode141AndACount) {
  Mapear({{142, "1000"}, {505, "2"}});
  EXPECT_EQ(resp.Parcelas().Count(), 0);
}

// An oversized count is capped at kMaxSequencia.
TEST_F(RespCliSiTefTest, AbsurdInstallmentCountIsCappedAtTheLastSequence) {
  Mapear({{141, "10012025"}, {505, "2000000000"}});
  EXPECT_EQ(resp.Parcelas().Count(), TZuCliSiTefRespCliSiTef::kMaxSequencia);
}

// Clear keeps Bandeira, while NSU takes the value from the next mapping.
TEST_F(RespCliSiTefTest, BandeiraIsKeptAcrossFunctions) {
  Mapear({{132, "VISA"}, {133, "111"}});
  resp.Clear();
  Mapear({{133, "222"}});
  EXPECT_EQ(resp.Bandeira(), "VISA");
  EXPECT_EQ(resp.NSU(), "222");
}

// The start amount under 899/103 plus the withdrawal minus the discount gives the total: 1250 +
// 500 − 100 = 1650 cents. Mapping again recomputes the total instead of adding to it.
TEST_F(RespCliSiTefTest, TotalIsStartAmountPlusWithdrawalMinusDiscount) {
  resp.Conteudo().GravaInformacao(899, 103, "1250");
  Mapear({{130, "500"}, {4029, "100"}});
  EXPECT_EQ(resp.Saque(), Currency::FromCents(500));
  EXPECT_EQ(resp.Desconto(), Currency::FromCents(100));
  EXPECT_EQ(resp.ValorTotal(), Currency::FromCents(1650));
  // Mapping again does not add up twice.
  resp.ConteudoToProperty();
  EXPECT_EQ(resp.ValorTotal(), Currency::FromCents(1650));
}

// Start entries 899/100, 101 and 102 give Header, ID and DocumentoVinculado. Values set directly
// survive ConteudoToProperty, and mapping adds no entries to the content.
TEST_F(RespCliSiTefTest, StartEntriesGiveHeaderIdAndDocument) {
  resp.Conteudo().GravaInformacao(899, 100, "CRT");
  resp.Conteudo().GravaInformacao(899, 101, "43200");
  resp.Conteudo().GravaInformacao(899, 102, "43200");
  resp.SetCNFEnviado(true);
  resp.SetIndiceFPG_ECF("03");
  resp.SetOrdemPagamento(2);
  const int linhas = resp.Conteudo().Count();
  resp.ConteudoToProperty();
  EXPECT_EQ(resp.Header(), "CRT");
  EXPECT_EQ(resp.ID(), 43200);
  EXPECT_EQ(resp.DocumentoVinculado(), "43200");
  EXPECT_TRUE(resp.CNFEnviado());
  EXPECT_EQ(resp.IndiceFPG_ECF(), "03");
  EXPECT_EQ(resp.OrdemPagamento(), 2);
  EXPECT_EQ(resp.Conteudo().Count(), linhas);
}

// One yyyymmddhhmmss value in 105 fills all three transaction timestamps. Fields 515 and 527 are
// ddmmyyyy dates, and with these fields TransacaoAprovada is true.
TEST_F(RespCliSiTefTest, TextDateAndTimestampFields) {
  Mapear({{105, "20251231235958"},
          {131, "REDE"},
          {134, "HOST1"},
          {135, "AUT01"},
          {156, "CIELO"},
          {157, "EST"},
          {515, "01022025"},
          {516, "999"},
          {527, "28022026"},
          {613, "12345678901234567890123456789012"},
          {800, "HASH"},
          {2021, "411111******1111"}});
  const TDateTime momento = EncodeDateTime(2025, 12, 31, 23, 59, 58, 0);
  EXPECT_EQ(resp.DataHoraTransacaoComprovante(), momento);
  EXPECT_EQ(resp.DataHoraTransacaoHost(), momento);
  EXPECT_EQ(resp.DataHoraTransacaoLocal(), momento);
  EXPECT_EQ(resp.Instituicao(), "REDE");
  EXPECT_EQ(resp.NSUComprovante(), "HOST1");
  EXPECT_EQ(resp.CodigoAutorizacaoTransacao(), "AUT01");
  EXPECT_EQ(resp.Rede(), "CIELO");
  EXPECT_EQ(resp.CodigoEstabelecimento(), "EST");
  EXPECT_EQ(resp.DataHoraTransacaoCancelada(), EncodeDate(2025, 2, 1));
  EXPECT_EQ(resp.NSUTransacaoCancelada(), "999");
  EXPECT_EQ(resp.DataVencimento(), EncodeDate(2026, 2, 28));
  EXPECT_EQ(resp.Cheque(), "123456");
  EXPECT_EQ(resp.CodigoHASH(), "HASH");
  EXPECT_EQ(resp.NumeroCartao(), "411111******1111");
  EXPECT_TRUE(resp.TransacaoAprovada());
}

// Assign copies the stored fields and maps them with the same rules, so the receipt line count and
// Bandeira match the source and TipoGP is gpCliSiTef.
TEST_F(RespCliSiTefTest, AssignMapsTheCopyWithTheSameRules) {
  Mapear({{132, "MASTER"}, {121, "A\nB"}});
  TZuCliSiTefRespCliSiTef copia;
  copia.Assign(resp);
  EXPECT_EQ(copia.Bandeira(), "MASTER");
  EXPECT_EQ(copia.QtdLinhasComprovante(), 2);
  EXPECT_EQ(copia.TipoGP(), gpCliSiTef);
}

}  // namespace
