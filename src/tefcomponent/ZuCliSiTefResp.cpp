/*
 * Holds an installment list whose index checks throw std::out_of_range, a base response record and
 * the text-file record. A record's lines live in fConteudo. LeArquivo clears the record, reads the
 * file and calls the virtual ConteudoToProperty; Assign takes another record's lines and re-runs
 * that mapping. The text mapping walks the lines once and fills fields by key. It then builds the
 * installments and derives debit, credit and operation kind from the transaction type. Keys
 * 899-001 to 899-003 are written by setters and read back by the mapping.
 */
#include "tefcomponent/ZuCliSiTefResp.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/Cp1252.h"

// ---------------------------------------------------------------------------------------------
// TZuCliSiTefRespParcelas

void TZuCliSiTefRespParcelas::CheckIndex(int Index, int limite) const {
  // limite is inclusive. Insert passes Count so it can append at the end, while Delete, GetObject
  // and SetObject pass Count-1, so on an empty list every index, 0 included, throws.
  if (Index < 0 || Index > limite)
    throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
}

int TZuCliSiTefRespParcelas::Add(std::unique_ptr<TZuCliSiTefRespParcela> parcela) {
  fItens.push_back(std::move(parcela));
  return Count() - 1;
}

void TZuCliSiTefRespParcelas::Insert(int Index, std::unique_ptr<TZuCliSiTefRespParcela> parcela) {
  CheckIndex(Index, Count());
  fItens.insert(fItens.begin() + Index, std::move(parcela));
}

void TZuCliSiTefRespParcelas::Delete(int Index) {
  CheckIndex(Index, Count() - 1);
  fItens.erase(fItens.begin() + Index);
}

TZuCliSiTefRespParcela& TZuCliSiTefRespParcelas::GetObject(int Index) const {
  CheckIndex(Index, Count() - 1);
  return *fItens[Index];
}

void TZuCliSiTefRespParcelas::SetObject(int Index, std::unique_ptr<TZuCliSiTefRespParcela> parcela) {
  CheckIndex(Index, Count() - 1);
  // The previous item is destroyed by the unique_ptr assignment.
  fItens[Index] = std::move(parcela);
}

// ---------------------------------------------------------------------------------------------
// TZuCliSiTefResp

TZuCliSiTefResp::TZuCliSiTefResp() { Clear(); }

TZuCliSiTefResp::~TZuCliSiTefResp() = default;

void TZuCliSiTefResp::Clear() {
  fConteudo.Clear();
  fParcelas.Clear();
  fImagemComprovante1aVia.clear();
  fImagemComprovante2aVia.clear();

  fHeader.clear();
  fID = 0;
  fAgencia.clear();
  fAgenciaDC.clear();
  fAutenticacao.clear();
  fBanco.clear();
  fCheque.clear();
  fChequeDC.clear();
  fCMC7.clear();
  fCodigoAutorizacaoTransacao.clear();
  fConta.clear();
  fContaDC.clear();
  fDataCheque = 0;
  fDataHoraTransacaoCancelada = 0;
  fDataHoraTransacaoComprovante = 0;
  fDataHoraTransacaoHost = 0;
  fDataHoraTransacaoLocal = 0;
  fDataPreDatado = 0;
  fDocumentoPessoa.clear();
  fFinalizacao.clear();
  fMoeda = 0;
  fNomeAdministradora.clear();
  fNSU.clear();
  fNSUTransacaoCancelada.clear();
  fNumeroLoteTransacao = 0;
  fQtdLinhasComprovante = 0;
  fQtdParcelas = 0;
  fRede.clear();
  fStatusTransacao.clear();
  fTextoEspecialCliente.clear();
  fTextoEspecialOperador.clear();
  fTipoTransacao = 0;
  fTrailer.clear();
  fValorTotal = Currency{};
  fValorOriginal = Currency{};
  fSaque = Currency{};
  fDesconto = Currency{};
  fDocumentoVinculado.clear();
  fTipoParcelamento = 0;
  fValorEntradaCDC = Currency{};
  fDataEntradaCDC = 0;
  fDebito = false;
  fCredito = false;
  fCNFEnviado = false;
  fIndiceFPG_ECF.clear();
  fOrdemPagamento = 0;
  fArqBackup.clear();
  fArqRespPendente.clear();
  fTipoPessoa = ' ';
  fParceladoPor = parcNenhum;
  fTipoOperacao = opOutras;
}

void TZuCliSiTefResp::LeArquivo(const std::string& NomeArquivo) {
  // Clearing first stops values from an earlier file from surviving keys this file lacks.
  // ConteudoToProperty is virtual, so the concrete record's mapping runs.
  Clear();
  fConteudo.LeArquivo(NomeArquivo);
  ConteudoToProperty();
}

void TZuCliSiTefResp::Assign(const TZuCliSiTefResp& Source) {
  // Self-assignment returns at once. There is no Clear here, and ArqBackup goes through its
  // setter, so it is trimmed.
  if (&Source == this) return;
  fConteudo.Assign(Source.fConteudo);
  ConteudoToProperty();
  SetArqBackup(Source.fArqBackup);
  fTipoGP = Source.fTipoGP;
}

TZuCliSiTefInformacao& TZuCliSiTefResp::LeInformacao(int Identificacao, int Sequencia) {
  return fConteudo.LeInformacao(Identificacao, Sequencia);
}

bool TZuCliSiTefResp::GetTransacaoAprovada() const { return true; }

void TZuCliSiTefResp::ConteudoToProperty() {}

void TZuCliSiTefResp::SetArqBackup(const std::string& v) {
  // Blanks only: a file name may legitimately hold other characters at its ends.
  size_t b = v.find_first_not_of(' ');
  size_t e = v.find_last_not_of(' ');
  // "  a.bak " becomes "a.bak", and a name made only of blanks becomes empty.
  fArqBackup = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

void TZuCliSiTefResp::SetIndiceFPG_ECF(const std::string& v) {
  fIndiceFPG_ECF = v;
  fConteudo.GravaInformacao(899, 2, Utf8ToCp1252(v));
}

void TZuCliSiTefResp::SetCNFEnviado(bool v) {
  fCNFEnviado = v;
  // The value is written as "S" or "N". The mapping upper-cases it before comparing, so a line
  // holding "s" also reads true.
  fConteudo.GravaInformacao(899, 1, v ? "S" : "N");
}

void TZuCliSiTefResp::SetOrdemPagamento(int v) {
  fOrdemPagamento = v;
  fConteudo.GravaInformacao(899, 3, std::to_string(v));
}

// ---------------------------------------------------------------------------------------------
// TZuCliSiTefRespTXT

namespace {

// Receipt lines may come wrapped in double quotes by the manager.
std::string SemAspas(std::string s) {
  // Each end is checked on its own: "abc with a leading quote gives abc, and a lone quote gives
  // empty text.
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

std::string Maiusculas(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool TZuCliSiTefRespTXT::GetTransacaoAprovada() const {
  std::string_view status = tefvalue::Trim(fStatusTransacao);
  int32_t codigo = -1;
  // The status must parse as an integer. "0", "00" and "+0" all approve; "05" does not. Anything
  // else approves only if it is "P1", in any case.
  if (tefvalue::ParseInt32(status, codigo) && codigo == 0) return true;
  return Maiusculas(status) == "P1";
}

void TZuCliSiTefRespTXT::ConteudoToProperty() {
  // Only these three are reset here, because keys 22 and 23 add into the timestamp and the receipt
  // keys append lines. Every other field keeps its old value when its key is absent.
  fDataHoraTransacaoComprovante = 0;
  fImagemComprovante1aVia.clear();
  fImagemComprovante2aVia.clear();

  bool temParcelas = false;
  bool tem710 = false;
  // Lines are taken in file order, so a repeated key overrides earlier ones, and the receipt keys
  // depend on their order.
  for (int i = 0; i < fConteudo.Count(); ++i) {
    TZuCliSiTefLinha& linha = fConteudo.GetLinha(i);
    const TZuCliSiTefInformacao& info = linha.Informacao();
    auto texto = [&info] { return info.AsUtf8(); };
    switch (linha.Identificacao()) {
      case 0: fHeader = texto(); break;
      case 1: fID = info.AsInteger(); break;
      case 2: fDocumentoVinculado = texto(); break;
      case 3: fValorTotal = info.AsCurrency(); break;
      case 4: fMoeda = info.AsInteger(); break;
      case 5: fCMC7 = texto(); break;
      // Takes the raw CP1252 byte without UTF-8 conversion; an empty value gives ' '.
      case 6: fTipoPessoa = info.AsString().empty() ? ' ' : info.AsString().front(); break;
      case 7: fDocumentoPessoa = texto(); break;
      case 8: fDataCheque = info.AsDate(); break;
      case 9: fStatusTransacao = texto(); break;
      case 10: fRede = texto(); break;
      case 11: fTipoTransacao = info.AsInteger(); break;
      case 12: fNSU = texto(); break;
      case 13: fCodigoAutorizacaoTransacao = texto(); break;
      case 14: fNumeroLoteTransacao = info.AsInteger(); break;
      case 15: fDataHoraTransacaoHost = info.AsTimeStamp(); break;
      case 16: fDataHoraTransacaoLocal = info.AsTimeStamp(); break;
      case 17:
        fTipoParcelamento = info.AsInteger();
        // 0 gives parcLoja, 1 gives parcADM, and anything else gives parcNenhum; transaction type
        // 40 later overrides this with parcADM.
        fParceladoPor = fTipoParcelamento == 0 ? parcLoja : fTipoParcelamento == 1 ? parcADM : parcNenhum;
        break;
      case 18: fQtdParcelas = info.AsInteger(); break;
      // Installment lines are only noted here and read after the loop, because key 018 with the
      // count may come after them.
      case 19: temParcelas = true; break;
      // Date and time add up in either order; a missing one contributes 0.
      case 22: fDataHoraTransacaoComprovante += info.AsDate(); break;
      case 23: fDataHoraTransacaoComprovante += info.AsTime(); break;
      case 24: fDataPreDatado = info.AsDate(); break;
      case 25: fNSUTransacaoCancelada = texto(); break;
      case 26: fDataHoraTransacaoCancelada = info.AsTimeStamp(); break;
      case 27: fFinalizacao = texto(); break;
      case 28:
        fImagemComprovante1aVia.clear();
        // A receipt header key drops the lines gathered so far and records the expected count; the
        // lines are never checked against that count.
        fQtdLinhasComprovante = info.AsInteger();
        break;
      case 29: fImagemComprovante1aVia.push_back(SemAspas(texto())); break;
      case 30: fTextoEspecialOperador = texto(); break;
      case 31: fTextoEspecialCliente = texto(); break;
      case 32: fAutenticacao = texto(); break;
      case 33: fBanco = texto(); break;
      case 34: fAgencia = texto(); break;
      case 35: fAgenciaDC = texto(); break;
      case 36: fConta = texto(); break;
      case 37: fContaDC = texto(); break;
      case 38: fCheque = texto(); break;
      case 39: fChequeDC = texto(); break;
      case 40: fNomeAdministradora = texto(); break;
      case 707: fValorOriginal = info.AsCurrency(); break;
      case 708: fSaque = info.AsCurrency(); break;
      case 709: fDesconto = info.AsCurrency(); break;
      case 710:
        fImagemComprovante1aVia.clear();
        fQtdLinhasComprovante = info.AsInteger();
        tem710 = true;
        break;
      case 711: fImagemComprovante1aVia.push_back(SemAspas(texto())); break;
      case 712:
        // Keys 712 and 713 count only when no 710 has come earlier in the file; a 710 arriving
        // later clears what they added.
        if (!tem710) {
          fImagemComprovante1aVia.clear();
          fQtdLinhasComprovante = info.AsInteger();
        }
        break;
      case 713:
        if (!tem710) fImagemComprovante1aVia.push_back(SemAspas(texto()));
        break;
      case 714: fImagemComprovante2aVia.clear(); break;
      case 715: fImagemComprovante2aVia.push_back(SemAspas(texto())); break;
      case 899:
        // Set the fields, not the properties: the setters would rewrite the lines being read.
        if (linha.Sequencia() == 1) fCNFEnviado = Maiusculas(info.AsString()) == "S";
        else if (linha.Sequencia() == 2) fIndiceFPG_ECF = texto();
        else if (linha.Sequencia() == 3) fOrdemPagamento = info.AsInteger();
        break;
      case 999: fTrailer = texto(); break;
      default: break;
    }
  }

  // When there are no second-copy lines, the second copy repeats the first.
  if (fImagemComprovante2aVia.empty()) fImagemComprovante2aVia = fImagemComprovante1aVia;

  fParcelas.Clear();
  if (temParcelas) {
    // Reads at most 999 sequences, and none when the count is 0 or below. Installment s takes keys
    // 019, 020 and 021 at sequence s.
    int quantidade = std::min(fQtdParcelas, kMaxParcelas);
    for (int s = 1; s <= quantidade; ++s) {
      auto parcela = std::make_unique<TZuCliSiTefRespParcela>();
      parcela->Vencimento = fConteudo.LeInformacao(19, s).AsDate();
      parcela->Valor = fConteudo.LeInformacao(20, s).AsCurrency();
      parcela->NSUParcela = fConteudo.LeInformacao(21, s).AsUtf8();
      fParcelas.Add(std::move(parcela));
    }
  }

  const int t = fTipoTransacao;
  // For example, type 22 gives debit and opParcelado, 11 gives credit and opParcelado, and 40
  // gives debit, opParcelado and parcADM. Any type outside these lists sets neither flag and gives
  // opOutras.
  fDebito = (t >= 20 && t <= 25) || t == 40;
  fCredito = t >= 10 && t <= 12;
  if (t == 10 || t == 20 || t == 23) {
    fTipoOperacao = opAvista;
  } else if (t == 11 || t == 12 || t == 22) {
    fTipoOperacao = opParcelado;
  } else if (t == 21 || t == 24 || t == 25) {
    fTipoOperacao = opPreDatado;
  } else if (t == 40) {
    fTipoOperacao = opParcelado;
    fParceladoPor = parcADM;
  } else {
    fTipoOperacao = opOutras;
  }
}
