/*
 * Unit tests for the SiTef response records: the base TZuCliSiTefResp, the text-file
 * TZuCliSiTefRespTXT that maps "NNN-XXX = value" lines to typed properties, and the installment
 * list TZuCliSiTefRespParcelas. Most tests load lines with Carrega, which assigns from a base
 * record so the target's own mapping runs, and then read the derived properties. The cases cover
 * approval by status, precedence between receipt line sets, unquoting, classification by
 * transaction type, the persisted 899 keys, and round trips through a backup file. The tests also
 * check which properties survive Clear, Assign and LeArquivo. A subclass with an extra key mapping
 * shows that Clear leaves fields outside the text mapping alone.
 */
#include "tefcomponent/ZuCliSiTefResp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "TestClock.h"
#include "tefcomponent/ZuCliSiTefErros.h"

namespace {

using Linhas = std::vector<std::string>;

// Loads CP1252 lines into a text-file response as a manager's response file would.
void Carrega(TZuCliSiTefResp& resp, const Linhas& linhas) {
  // Lines go into a standalone file object first and then into a base record, whose Assign into
  // resp triggers the target's mapping of the lines.
  TZuCliSiTefArquivo a;
  for (const auto& l : linhas) a.AddLinha(l);
  TZuCliSiTefResp origem;
  origem.Conteudo().Assign(a);
  resp.Assign(origem);
}

// The base record keeps the lines but maps none of them, so Rede stays empty and, with no status,
// the record still reports approval.
TEST(RespTest, PlainRecordDerivesNothingAndIsAlwaysApproved) {
  TZuCliSiTefResp origem;
  origem.Conteudo().SetText("009-000 = 5\r\n010-000 = REDE\r\n");
  // The padding is there to show that ArqBackup comes back trimmed after Assign.
  origem.SetArqBackup("  /tmp/b.tef  ");
  origem.SetTipoGP(gpCliSiTef);
  TZuCliSiTefResp r;
  r.Assign(origem);
  EXPECT_EQ(r.Conteudo().Count(), 2);
  EXPECT_EQ(r.Rede(), "");
  EXPECT_TRUE(r.TransacaoAprovada());
  EXPECT_EQ(r.ArqBackup(), "/tmp/b.tef");
  EXPECT_EQ(r.TipoGP(), gpCliSiTef);
}

TEST(RespTest, TextFileResponseFillsEveryKeyedProperty) {
  // Keys 015, 016 and 026 carry no year, so the clock fixes it at 2024. For example, "0105123456"
  // becomes 1 May 2024 at 12:34:56.
  ScopedTefClock relogio(EncodeDateTime(2024, 6, 1, 0, 0, 0, 0));
  TZuCliSiTefRespTXT r;
  // TipoPessoa keeps only the first character of "Fisica". 899-001 "s" reads as sent in lowercase,
  // and 999-999 supplies the trailer.
  Carrega(r, {"000-000 = CRT", "001-000 = 321", "002-000 = 555", "003-000 = 12345", "004-000 = 1",
              "005-000 = cmc7", "006-000 = Fisica", "007-000 = 123", "008-000 = 10052024",
              "009-000 = 0", "010-000 = REDE", "011-000 = 10", "012-000 = 999",
              "013-000 = AUT", "014-000 = 42", "015-000 = 0105123456", "016-000 = 0205123456",
              "018-000 = 3", "022-000 = 03052024", "023-000 = 101112", "024-000 = 04052024",
              "025-000 = 888", "026-000 = 0305010203", "027-000 = FIN", "030-000 = Opera\xE7\xE3o",
              "031-000 = Cliente", "032-000 = Aut", "033-000 = 001", "034-000 = 1234",
              "035-000 = 5", "036-000 = 99", "037-000 = 7", "038-000 = 000123", "039-000 = 8",
              "040-000 = ADM", "707-000 = 20000", "708-000 = 500", "709-000 = 150",
              "899-001 = s", "899-002 = 03", "899-003 = 2", "999-999 = 0"});
  EXPECT_EQ(r.Header(), "CRT");
  EXPECT_EQ(r.ID(), 321);
  EXPECT_EQ(r.DocumentoVinculado(), "555");
  EXPECT_EQ(r.ValorTotal(), Currency::FromCents(12345));
  EXPECT_EQ(r.Moeda(), 1);
  EXPECT_EQ(r.CMC7(), "cmc7");
  EXPECT_EQ(r.TipoPessoa(), 'F');
  EXPECT_EQ(r.DocumentoPessoa(), "123");
  EXPECT_EQ(r.DataCheque(), EncodeDate(2024, 5, 10));
  EXPECT_EQ(r.StatusTransacao(), "0");
  EXPECT_EQ(r.Rede(), "REDE");
  EXPECT_EQ(r.TipoTransacao(), 10);
  EXPECT_EQ(r.NSU(), "999");
  EXPECT_EQ(r.CodigoAutorizacaoTransacao(), "AUT");
  EXPECT_EQ(r.NumeroLoteTransacao(), 42);
  EXPECT_EQ(r.DataHoraTransacaoHost(), EncodeDateTime(2024, 5, 1, 12, 34, 56, 0));
  EXPECT_EQ(r.DataHoraTransacaoLocal(), EncodeDateTime(2024, 5, 2, 12, 34, 56, 0));
  EXPECT_EQ(r.QtdParcelas(), 3);
  EXPECT_EQ(r.DataHoraTransacaoComprovante(), EncodeDateTime(2024, 5, 3, 10, 11, 12, 0));
  EXPECT_EQ(r.DataPreDatado(), EncodeDate(2024, 5, 4));
  EXPECT_EQ(r.NSUTransacaoCancelada(), "888");
  EXPECT_EQ(r.DataHoraTransacaoCancelada(), EncodeDateTime(2024, 5, 3, 1, 2, 3, 0));
  EXPECT_EQ(r.Finalizacao(), "FIN");
  EXPECT_EQ(r.TextoEspecialOperador(), "Operação");
  EXPECT_EQ(r.TextoEspecialCliente(), "Cliente");
  EXPECT_EQ(r.Autenticacao(), "Aut");
  EXPECT_EQ(r.Banco(), "001");
  EXPECT_EQ(r.Agencia(), "1234");
  EXPECT_EQ(r.AgenciaDC(), "5");
  EXPECT_EQ(r.Conta(), "99");
  EXPECT_EQ(r.ContaDC(), "7");
  EXPECT_EQ(r.Cheque(), "000123");
  EXPECT_EQ(r.ChequeDC(), "8");
  EXPECT_EQ(r.NomeAdministradora(), "ADM");
  EXPECT_EQ(r.ValorOriginal(), Currency::FromCents(20000));
  EXPECT_EQ(r.Saque(), Currency::FromCents(500));
  EXPECT_EQ(r.Desconto(), Currency::FromCents(150));
  EXPECT_TRUE(r.CNFEnviado());
  EXPECT_EQ(r.IndiceFPG_ECF(), "03");
  EXPECT_EQ(r.OrdemPagamento(), 2);
  EXPECT_EQ(r.Trailer(), "0");
  EXPECT_TRUE(r.TrailerOk());
  // Installments are built only when 019 lines exist, so a count in 018 alone yields an empty
  // list.
  EXPECT_EQ(r.Parcelas().Count(), 0);  // 018 alone, no 019 lines
}

TEST(RespTest, StatusDecidesApproval) {
  struct Caso { const char* status; bool aprovada; };
  // After trimming, "0", "00" and "P1" in either case count as approved. Empty text, "0a", "P2"
  // and a bare "P" do not.
  const Caso casos[] = {{"0", true},  {"00", true},  {" 0", true},  {"p1", true}, {" P1 ", true},
                        {"", false},  {"5", false},  {"0a", false}, {"P2", false}, {"P", false}};
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string("[") + c.status + "]");
    TZuCliSiTefRespTXT r;
    Carrega(r, {std::string("009-000 = ") + c.status});
    EXPECT_EQ(r.TransacaoAprovada(), c.aprovada);
  }
}

TEST(RespTest, ReceiptSetsTakePrecedence) {
  struct Caso { const char* nome; Linhas linhas; int qtd; Linhas via1; };
  // The 710/711 set takes precedence over 712/713, and either one takes precedence over 028/029.
  // The count comes from the set that won, whatever the other counts say.
  const std::vector<Caso> casos = {
      {"028 only", {"028-000 = 2", "029-001 = a1", "029-002 = a2"}, 2, {"a1", "a2"}},
      {"710 replaces 028", {"028-000 = 2", "029-001 = a1", "029-002 = a2", "710-000 = 1", "711-001 = b1"},
       1, {"b1"}},
      {"712 replaces 028", {"028-000 = 2", "029-001 = a1", "029-002 = a2", "712-000 = 1", "713-001 = c1"},
       1, {"c1"}},
      {"710 wins over 712", {"028-000 = 1", "029-001 = a1", "710-000 = 1", "711-001 = b1",
                             "712-000 = 3", "713-001 = c1", "713-002 = c2", "713-003 = c3"},
       1, {"b1"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    TZuCliSiTefRespTXT r;
    Carrega(r, c.linhas);
    EXPECT_EQ(r.QtdLinhasComprovante(), c.qtd);
    EXPECT_EQ(r.ImagemComprovante1aVia(), c.via1);
  }
}

TEST(RespTest, SecondCopyDefaultsToTheFirst) {
  TZuCliSiTefRespTXT r;
  // A quote at only one end is still removed, and blanks inside the quotes are kept.
  Carrega(r, {"028-000 = 2", "029-001 = \"  VIA  \"", "029-002 = \"Transa\xE7\xE3o"});
  EXPECT_EQ(r.ImagemComprovante1aVia(), (Linhas{"  VIA  ", "Transação"}));
  EXPECT_EQ(r.ImagemComprovante2aVia(), r.ImagemComprovante1aVia());

  // Reuses the same record, so this also shows that a 714/715 set replaces the second copy that
  // would otherwise default to the first.
  Carrega(r, {"028-000 = 1", "029-001 = a", "714-000 = 1", "715-001 = \"b\"", "715-002 = c\""});
  EXPECT_EQ(r.ImagemComprovante1aVia(), Linhas{"a"});
  EXPECT_EQ(r.ImagemComprovante2aVia(), (Linhas{"b", "c"}));
}

TEST(RespTest, UnquotingRemovesOneQuoteAtEachEnd) {
  struct Caso { const char* valor; const char* linha; };
  // At most one quote is removed at each end: a lone quote becomes empty, doubled quotes keep
  // their inner pair, and a quote in the middle stays.
  const Caso casos[] = {{"\"x\"", "x"}, {"\"\"x\"\"", "\"x\""}, {"\"", ""}, {"a\"b", "a\"b"}, {"x", "x"}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.valor);
    TZuCliSiTefRespTXT r;
    Carrega(r, {std::string("029-001 = ") + c.valor});
    EXPECT_EQ(r.ImagemComprovante1aVia(), Linhas{c.linha});
  }
}

TEST(RespTest, TransactionTypeDerivesTheKindOfOperation) {
  struct Caso { int tipo; const char* parcelamento; bool debito, credito; TZuCliSiTefRespTipoOperacao op;
                TZuCliSiTefRespParceladoPor por; };
  // Type 11 with 017 "0" is an installment sale split by the store, and type 12 with "1" is split
  // by the card administrator. Type 40 is split by the administrator whether or not 017 is
  // present. Type 30 is neither debit nor credit and falls to opOutras.
  const Caso casos[] = {
      {10, "", false, true, opAvista, parcNenhum},   {11, "0", false, true, opParcelado, parcLoja},
      {12, "1", false, true, opParcelado, parcADM},  {20, "", true, false, opAvista, parcNenhum},
      {21, "", true, false, opPreDatado, parcNenhum}, {22, "", true, false, opParcelado, parcNenhum},
      {23, "", true, false, opAvista, parcNenhum},   {24, "", true, false, opPreDatado, parcNenhum},
      {25, "", true, false, opPreDatado, parcNenhum}, {40, "0", true, false, opParcelado, parcADM},
      {40, "", true, false, opParcelado, parcADM},   {30, "2", false, false, opOutras, parcNenhum},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::to_string(c.tipo) + "/" + c.parcelamento);
    TZuCliSiTefRespTXT r;
    Linhas linhas{"011-000 = " + std::to_string(c.tipo)};
    // Key 017 is added only when the case gives it, to cover the absent-key path.
    if (*c.parcelamento) linhas.push_back(std::string("017-000 = ") + c.parcelamento);
    Carrega(r, linhas);
    EXPECT_EQ(r.Debito(), c.debito);
    EXPECT_EQ(r.Credito(), c.credito);
    EXPECT_EQ(r.TipoOperacao(), c.op);
    EXPECT_EQ(r.ParceladoPor(), c.por);
  }
}

TEST(RespTest, InstallmentsAreReadWhenTheirLinesArePresent) {
  TZuCliSiTefRespTXT r;
  Carrega(r, {"018-000 = 2", "019-001 = 10062024", "019-002 = 10072024", "020-001 = 5000",
              "020-002 = 5001", "021-001 = N1", "021-002 = N2"});
  ASSERT_EQ(r.Parcelas().Count(), 2);
  EXPECT_EQ(r.Parcelas().GetObject(0).Vencimento, EncodeDate(2024, 6, 10));
  EXPECT_EQ(r.Parcelas().GetObject(1).Valor, Currency::FromCents(5001));
  EXPECT_EQ(r.Parcelas().GetObject(1).NSUParcela, "N2");

  // The count still comes from 018, so installments without their own lines are created with a
  // zero due date.
  Carrega(r, {"018-000 = 3", "019-001 = 10062024"});
  ASSERT_EQ(r.Parcelas().Count(), 3);
  EXPECT_EQ(r.Parcelas().GetObject(2).Vencimento, 0);
}

TEST(RespTest, LineWithoutSeparatorEmptiesTheHeader) {
  TZuCliSiTefRespTXT r;
  // A line without the separator leaves Header empty even though the earlier 000 line was valid.
  Carrega(r, {"000-000 = CRT", "lixo"});
  EXPECT_EQ(r.Header(), "");
  // An empty value reads as a blank TipoPessoa, not as a missing character.
  Carrega(r, {"006-000 = "});
  EXPECT_EQ(r.TipoPessoa(), ' ');
}

TEST(RespTest, PersistedSettersWriteTheirKeys) {
  TZuCliSiTefResp r;
  r.SetCNFEnviado(true);
  r.SetIndiceFPG_ECF("05");
  r.SetOrdemPagamento(0);
  // CNFEnviado is written as S or N, and OrdemPagamento 0 is still written.
  EXPECT_EQ(r.Conteudo().Conteudo(), (Linhas{"899-001 = S", "899-002 = 05", "899-003 = 0"}));
  r.SetCNFEnviado(false);
  r.SetIndiceFPG_ECF("");
  // An empty IndiceFPG_ECF removes its key while the other two stay in place.
  EXPECT_EQ(r.Conteudo().Conteudo(), (Linhas{"899-001 = N", "899-003 = 0"}));
}

TEST(RespTest, BackupFileKeepsTheConfirmationState) {
  TempDir dir;
  std::string nome = dir.File("ZuCliSiTef_CliSiTef_001.tef");
  TZuCliSiTefRespTXT r;
  Carrega(r, {"000-000 = CRT", "009-000 = 0", "012-000 = 1"});
  r.SetCNFEnviado(true);
  r.SetOrdemPagamento(3);
  r.Conteudo().GravarArquivo(nome, true);
  TZuCliSiTefRespTXT lida;
  // Reading the saved file back restores the confirmation flag and payment order from their 899
  // keys, together with the ordinary keys.
  lida.LeArquivo(nome);
  EXPECT_TRUE(lida.CNFEnviado());
  EXPECT_EQ(lida.OrdemPagamento(), 3);
  EXPECT_EQ(lida.NSU(), "1");
}

// Stands for an engine record whose mapping fills fields the text-file mapping never touches.
class RespComMapeamento : public TZuCliSiTefRespTXT {
 public:
  // Runs the text-file mapping first, then fills Bandeira from key 132 only when that key has
  // text.
  void ConteudoToProperty() override {
    TZuCliSiTefRespTXT::ConteudoToProperty();
    if (fConteudo.LeInformacao(132, 0).AsString() != "") fBandeira = fConteudo.LeInformacao(132, 0).AsUtf8();
  }
};

TEST(RespTest, ClearResetsTheKeyedPropertiesOnly) {
  TempDir dir;
  std::string nome = dir.File("r.tef");
  // The file sets values for most kinds of derived property, so the Clear checks below start from
  // non-default values.
  TempDir::Write(nome, "003-000 = 100\r\n006-000 = J\r\n009-000 = 0\r\n010-000 = REDE\r\n011-000 = 40\r\n"
                       "028-000 = 1\r\n029-001 = x\r\n132-000 = VISA\r\n899-001 = S\r\n");
  RespComMapeamento r;
  r.SetPendente(true);
  r.SetTipoGP(gpCliSiTef);
  r.ComprovanteRecebido = true;
  r.LeArquivo(nome);
  r.SetArqBackup("b.tef");
  ASSERT_EQ(r.Bandeira(), "VISA");
  // Clear empties the lines and resets the mapped properties, the derived flags, the receipt
  // images and ArqBackup.
  r.Clear();
  EXPECT_EQ(r.Conteudo().Count(), 0);
  EXPECT_EQ(r.ValorTotal(), Currency{});
  EXPECT_EQ(r.TipoPessoa(), ' ');
  EXPECT_EQ(r.Rede(), "");
  EXPECT_EQ(r.StatusTransacao(), "");
  EXPECT_FALSE(r.Debito());
  EXPECT_EQ(r.ParceladoPor(), parcNenhum);
  EXPECT_EQ(r.TipoOperacao(), opOutras);
  EXPECT_TRUE(r.ImagemComprovante1aVia().empty());
  EXPECT_FALSE(r.CNFEnviado());
  EXPECT_EQ(r.ArqBackup(), "");
  // Bandeira, Pendente, TipoGP and ComprovanteRecebido survive Clear.
  EXPECT_EQ(r.Bandeira(), "VISA");
  EXPECT_TRUE(r.Pendente());
  EXPECT_EQ(r.TipoGP(), gpCliSiTef);
  EXPECT_TRUE(r.ComprovanteRecebido);
}

TEST(RespTest, AssignKeepsPropertiesWhoseKeysAreAbsentAndLeArquivoDoesNot) {
  TempDir dir;
  std::string nome = dir.File("r.tef");
  TempDir::Write(nome, "012-000 = 2\r\n");
  TZuCliSiTefRespTXT r;
  Carrega(r, {"010-000 = REDE", "012-000 = 1"});
  // Assign updates only the properties whose keys are present, so Rede keeps "REDE" from the
  // earlier load.
  Carrega(r, {"012-000 = 2"});
  EXPECT_EQ(r.Rede(), "REDE");
  EXPECT_EQ(r.NSU(), "2");
  // LeArquivo starts from a cleared record, so Rede, which is missing from the file, becomes
  // empty.
  r.LeArquivo(nome);
  EXPECT_EQ(r.Rede(), "");
  EXPECT_EQ(r.NSU(), "2");
}

TEST(RespTest, MissingFileLeavesTheRecordCleared) {
  TempDir dir;
  TZuCliSiTefRespTXT r;
  Carrega(r, {"010-000 = REDE"});
  // The failed read raises EZuCliSiTefArquivo, and the checks below show the record is left
  // cleared, not left with the earlier lines.
  EXPECT_THROW(r.LeArquivo(dir.File("nada.tef")), EZuCliSiTefArquivo);
  EXPECT_EQ(r.Conteudo().Count(), 0);
  EXPECT_EQ(r.Rede(), "");
}

TEST(ParcelasTest, TypedListOperations) {
  TZuCliSiTefRespParcelas p;
  auto nova = [](const char* nsu) {
    auto x = std::make_unique<TZuCliSiTefRespParcela>();
    x->NSUParcela = nsu;
    return x;
  };
  // Add returns the new index. Insert at 0 shifts "b" to index 1, which SetObject then replaces
  // with "c".
  EXPECT_EQ(p.Add(nova("b")), 0);
  p.Insert(0, nova("a"));
  p.SetObject(1, nova("c"));
  EXPECT_EQ(p.GetObject(0).NSUParcela, "a");
  EXPECT_EQ(p.GetObject(1).NSUParcela, "c");
  EXPECT_EQ(p.GetObject(1).Vencimento, 0);
  EXPECT_EQ(p.GetObject(1).Valor, Currency{});
  // Reading past the end throws, and so does inserting at index 3 when there are two items.
  EXPECT_THROW(p.GetObject(2), std::out_of_range);
  EXPECT_THROW(p.Insert(3, nova("x")), std::out_of_range);
  p.Delete(0);
  EXPECT_EQ(p.Count(), 1);
}

}  // namespace
