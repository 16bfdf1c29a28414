/*
 * Unit tests for TZuCliSiTefReq, a request record whose typed setters each write one "NNN-000 =
 * value" line into its content. A table drives each setter on a fresh record and compares the
 * resulting lines. Further tests cover the filtering and clearing rules: some fields keep only
 * their digits, zero or empty values remove the key, and Clear empties the lines while leaving
 * some typed getters returning their last values.
 */
#include "tefcomponent/ZuCliSiTefReq.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Linhas = std::vector<std::string>;

TEST(ReqTest, StartsEmpty) {
  TZuCliSiTefReq req;
  EXPECT_EQ(req.Conteudo().Count(), 0);
  EXPECT_EQ(req.ID(), 0);
  EXPECT_EQ(req.Header(), "");
}

TEST(ReqTest, EachPropertyWritesItsKey) {
  struct Caso { const char* nome; std::function<void(TZuCliSiTefReq&)> grava; Linhas linhas; };
  const TDateTime natal = EncodeDateTime(2024, 12, 25, 14, 5, 9, 0);
  // The currency is written as whole cents with at least three digits. A raw value of 125050 is
  // written as 1251, with the half cent rounded up. Moeda 0 is still written, while ID 0 is
  // removed in a later test. The comprovante date and time go into two keys, 022 and 023.
  // DocumentoVinculado and NSU lose every non-digit. Agencia and the free-form key are converted
  // from UTF-8, so their bytes differ from the source literal.
  const std::vector<Caso> casos = {
      {"Header", [](auto& r) { r.SetHeader("CRT"); }, {"000-000 = CRT"}},
      {"ID", [](auto& r) { r.SetID(4321); }, {"001-000 = 4321"}},
      {"DocumentoVinculado", [](auto& r) { r.SetDocumentoVinculado("12-34/5"); }, {"002-000 = 12345"}},
      {"ValorTotal", [](auto& r) { r.SetValorTotal(Currency::FromCents(1250)); }, {"003-000 = 1250"}},
      {"ValorTotal centavos", [](auto& r) { r.SetValorTotal(Currency::FromCents(7)); }, {"003-000 = 007"}},
      {"ValorTotal meio centavo", [](auto& r) { r.SetValorTotal(Currency::FromRaw(125050)); }, {"003-000 = 1251"}},
      {"Moeda", [](auto& r) { r.SetMoeda(0); }, {"004-000 = 0"}},
      {"CMC7", [](auto& r) { r.SetCMC7("<1234<5678>"); }, {"005-000 = <1234<5678>"}},
      {"TipoPessoa", [](auto& r) { r.SetTipoPessoa('F'); }, {"006-000 = F"}},
      {"DocumentoPessoa", [](auto& r) { r.SetDocumentoPessoa("123.456.789-09"); }, {"007-000 = 123.456.789-09"}},
      {"DataCheque", [natal](auto& r) { r.SetDataCheque(natal); }, {"008-000 = 25122024"}},
      {"Rede", [](auto& r) { r.SetRede("REDECARD"); }, {"010-000 = REDECARD"}},
      {"NSU", [](auto& r) { r.SetNSU(" 12.345 "); }, {"012-000 = 12345"}},
      {"DataHoraTransacaoComprovante", [natal](auto& r) { r.SetDataHoraTransacaoComprovante(natal); },
       {"022-000 = 25122024", "023-000 = 140509"}},
      {"Finalizacao", [](auto& r) { r.SetFinalizacao("F1"); }, {"027-000 = F1"}},
      {"Banco", [](auto& r) { r.SetBanco("001"); }, {"033-000 = 001"}},
      {"Agencia", [](auto& r) { r.SetAgencia("Agência"); }, {"034-000 = Ag\xEAncia"}},
      {"AgenciaDC", [](auto& r) { r.SetAgenciaDC("X"); }, {"035-000 = X"}},
      {"Conta", [](auto& r) { r.SetConta("98765"); }, {"036-000 = 98765"}},
      {"ContaDC", [](auto& r) { r.SetContaDC("1"); }, {"037-000 = 1"}},
      {"Cheque", [](auto& r) { r.SetCheque("000123"); }, {"038-000 = 000123"}},
      {"ChequeDC", [](auto& r) { r.SetChequeDC("2"); }, {"039-000 = 2"}},
      {"GravaInformacao", [](auto& r) { r.GravaInformacao(701, 0, "Kelvra Ação"); }, {"701-000 = Kelvra A\xE7\xE3o"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    TZuCliSiTefReq req;
    c.grava(req);
    // Compares the complete line list, so any extra key written by a setter would fail the case.
    EXPECT_EQ(req.Conteudo().Conteudo(), c.linhas);
  }
}

// The getters return the filtered value, not the text passed in: "CF-00.12" is stored and read
// back as "0012".
TEST(ReqTest, DigitOnlyPropertiesKeepOnlyTheDigits) {
  TZuCliSiTefReq req;
  req.SetDocumentoVinculado("CF-00.12");
  req.SetNSU("N 99/1");
  EXPECT_EQ(req.DocumentoVinculado(), "0012");
  EXPECT_EQ(req.NSU(), "991");
}

// Each case first checks that a line exists, so the drop in count proves the clearing call removed
// it. An NSU with no digits filters down to empty and is removed the same way.
TEST(ReqTest, ZeroOrEmptyValuesRemoveTheKey) {
  struct Caso { const char* nome; std::function<void(TZuCliSiTefReq&)> grava, limpa; };
  const std::vector<Caso> casos = {
      {"ID", [](auto& r) { r.SetID(5); }, [](auto& r) { r.SetID(0); }},
      {"ValorTotal", [](auto& r) { r.SetValorTotal(Currency::FromCents(5)); },
       [](auto& r) { r.SetValorTotal(Currency{}); }},
      {"DataCheque", [](auto& r) { r.SetDataCheque(EncodeDate(2024, 1, 1)); }, [](auto& r) { r.SetDataCheque(0); }},
      {"DataHora", [](auto& r) { r.SetDataHoraTransacaoComprovante(EncodeDate(2024, 1, 1) + 0.5); },
       [](auto& r) { r.SetDataHoraTransacaoComprovante(0); }},
      {"Rede", [](auto& r) { r.SetRede("X"); }, [](auto& r) { r.SetRede(""); }},
      {"NSU sem digitos", [](auto& r) { r.SetNSU("1"); }, [](auto& r) { r.SetNSU("abc"); }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    TZuCliSiTefReq req;
    c.grava(req);
    EXPECT_GT(req.Conteudo().Count(), 0);
    c.limpa(req);
    EXPECT_EQ(req.Conteudo().Count(), 0);
  }
}

TEST(ReqTest, ClearDropsTheLinesButKeepsCachedValues) {
  TZuCliSiTefReq req;
  req.SetHeader("CNC");
  req.SetID(77);
  req.SetValorTotal(Currency::FromCents(1999));
  req.SetRede("REDE");
  req.SetNSU("555");
  req.SetTipoPessoa('J');
  // After Clear, Header and ID read as empty and 0 like a new record, while ValorTotal, Rede, NSU
  // and TipoPessoa still return what was set, even though their lines are gone.
  req.Clear();
  EXPECT_EQ(req.Conteudo().Count(), 0);
  EXPECT_EQ(req.Header(), "");
  EXPECT_EQ(req.ID(), 0);
  EXPECT_EQ(req.ValorTotal(), Currency::FromCents(1999));
  EXPECT_EQ(req.Rede(), "REDE");
  EXPECT_EQ(req.NSU(), "555");
  EXPECT_EQ(req.TipoPessoa(), 'J');
}

}  // namespace
