/*
 * Stores the CliSiTef library's result fields in the inherited Conteudo store and turns them into
 * the response's properties. GravaInformacao escapes each field's CP1252 bytes and files it under
 * its field code, with a growing sequence for codes 141 and 142. ConteudoToProperty later walks
 * the stored entries in order, unescapes each one, converts it to UTF-8 where a text property
 * takes it, and sets properties by code. Receipts (121, 122) are split into lines, installments
 * are read back after the walk, and amounts from 130, 899/103 and 4029 are combined into
 * fValorTotal.
 */
#include "clisitef/ZuCliSiTefRespCliSiTef.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "tefcomponent/ZuCliSiTefInformacao.h"

namespace {

// Value of one hex digit in either case, or -1 for any other character, which DesescaparTexto
// takes as a malformed escape.
int ValorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Integer value of a piece of the text, 0 when it is not a number.
int Numero(const std::string& texto, size_t inicio, size_t tamanho) {
  // A start at or past the end gives 0 without parsing; substr clamps the length, so a tail
  // shorter than tamanho is parsed as it is.
  if (inicio >= texto.size()) return 0;
  int32_t v = 0;
  return tefvalue::ParseInt32(texto.substr(inicio, tamanho), v) ? v : 0;
}

// Line feeds become CR LF first, so a receipt already written with CR LF gains an empty line
// after each of its lines; then the text is split at CR LF, lone CR and lone LF. A break at the
// very end does not open another line.
TZuCliSiTefComprovante LinhasComprovante(const std::string& ansi) {
  std::string texto;
  texto.reserve(ansi.size() + ansi.size() / 8);
  for (char c : ansi) {
    // Example: "A\r\nB" becomes "A\r\r\nB", which the loop below splits into "A", "" and "B".
    if (c == '\n') texto += '\r';
    texto += c;
  }
  TZuCliSiTefComprovante linhas;
  size_t i = 0;
  while (i < texto.size()) {
    size_t fim = texto.find_first_of("\r\n", i);
    if (fim == std::string::npos) {
      linhas.push_back(Cp1252ToUtf8(texto.substr(i)));
      break;
    }
    linhas.push_back(Cp1252ToUtf8(texto.substr(i, fim - i)));
    // A lone CR, a lone LF or a CR LF pair each count as one break, so i lands on the first
    // character of the next line.
    i = fim;
    if (texto[i] == '\r') ++i;
    if (i < texto.size() && texto[i] == '\n') ++i;
  }
  return linhas;
}

}  // namespace

TZuCliSiTefRespCliSiTef::TZuCliSiTefRespCliSiTef() { SetTipoGP(gpCliSiTef); }

bool TZuCliSiTefRespCliSiTef::GetTransacaoAprovada() const { return true; }

// Each byte outside the range is replaced by its high and low nibble looked up in kHex, e.g. a
// line feed becomes "\x0A" and the byte 0xE7 becomes "\xE7".
std::string TZuCliSiTefRespCliSiTef::EscaparTexto(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b > 127) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string TZuCliSiTefRespCliSiTef::DesescaparTexto(std::string_view texto) {
  std::string s(texto);
  // Every pass removes at least one character, so the loop ends even when a replacement
  // produces a new "\x".
  for (size_t p = s.find("\\x"); p != std::string::npos; p = s.find("\\x")) {
    // Takes up to two characters after "\x"; near the end of the string hh can be shorter or
    // empty.
    std::string hh = s.substr(p + 2, 2);
    // An empty hh starts invalid, while a one-character hh such as a trailing "\xA" decodes as the
    // single digit 0x0A.
    int valor = hh.empty() ? -1 : 0;
    for (char c : hh) {
      int d = ValorHex(c);
      if (d < 0) {
        valor = -1;
        break;
      }
      valor = valor * 16 + d;
    }
    // A malformed escape becomes a blank, e.g. "\xG1" is replaced by ' '.
    if (valor < 0) valor = ' ';
    const std::string alvo = "\\x" + hh;
    const char substituto = static_cast<char>(valor);
    std::string out;
    out.reserve(s.size());
    size_t inicio = 0;
    // Every occurrence of the same escape is replaced in one sweep, so "\x41\x41" becomes "AA" in
    // a single pass of the outer loop.
    for (size_t q = s.find(alvo); q != std::string::npos; q = s.find(alvo, inicio)) {
      out.append(s, inicio, q - inicio);
      out += substituto;
      inicio = q + alvo.size();
    }
    out.append(s, inicio, std::string::npos);
    s = std::move(out);
  }
  return s;
}

void TZuCliSiTefRespCliSiTef::GravaInformacao(int Identificacao, const AnsiString& Informacao) {
  int sequencia = 0;
  // Codes 141 and 142 are numbered on their own, each from its own first free sequence; once the
  // count reaches 999, later values are written with sequence 999.
  if (Identificacao == 141 || Identificacao == 142)
    sequencia = std::min(fConteudo.PrimeiraSequenciaLivre(Identificacao), kMaxSequencia);
  // The receipt flag is set whatever the text is.
  if (Identificacao == 121 || Identificacao == 122) ComprovanteRecebido = true;
  fConteudo.GravaInformacao(Identificacao, sequencia, EscaparTexto(Informacao));
}

void TZuCliSiTefRespCliSiTef::ConteudoToProperty() {
  // Only these values are reset; any other property keeps its previous value when its code is
  // absent from the content.
  fValorTotal = Currency{};
  fImagemComprovante1aVia.clear();
  fImagemComprovante2aVia.clear();
  fDebito = false;
  fCredito = false;

  bool temParcelas = false;
  for (int i = 0; i < fConteudo.Count(); ++i) {
    TZuCliSiTefLinha& linha = fConteudo.GetLinha(i);
    const TZuCliSiTefInformacao& valor = linha.Informacao();
    // Both forms are kept: ansi for byte positions (codes 100 and 613) and receipt splitting,
    // texto for text properties.
    const std::string ansi = DesescaparTexto(valor.AsString());
    const std::string texto = Cp1252ToUtf8(ansi);
    switch (linha.Identificacao()) {
      case 100: {
        fModalidadePagto = texto;
        // Example: "0203" gives d = 2 (credit) and p = 3, hence parcADM and opParcelado; "01"
        // gives p = 0 because position 2 is past the end, hence opAvista.
        const int d = Numero(ansi, 0, 2);
        const int p = Numero(ansi, 2, 2);
        if (d == 1) fDebito = true;
        if (d == 2) fCredito = true;
        // For any p other than 2 or 3, fParceladoPor keeps its previous value.
        if (p == 2) fParceladoPor = parcLoja;
        else if (p == 3) fParceladoPor = parcADM;
        switch (p) {
          case 0: fTipoOperacao = opAvista; break;
          case 1: fTipoOperacao = opPreDatado; break;
          case 2:
          case 3: fTipoOperacao = opParcelado; break;
          default: fTipoOperacao = opOutras; break;
        }
        break;
      }
      case 101: fModalidadeExtenso = texto; break;
      case 102: fModalidadePagtoDescrita = texto; break;
      case 105:
        // One stamp feeds all three date-time properties.
        fDataHoraTransacaoComprovante = valor.AsTimeStampSQL();
        fDataHoraTransacaoHost = fDataHoraTransacaoComprovante;
        fDataHoraTransacaoLocal = fDataHoraTransacaoComprovante;
        break;
      case 120: fAutenticacao = texto; break;
      case 121: fImagemComprovante1aVia = LinhasComprovante(ansi); break;
      case 122: fImagemComprovante2aVia = LinhasComprovante(ansi); break;
      case 130:
        fSaque = valor.AsCurrency();
        // Example: 130 = 10.00, 899/103 = 50.00 and 4029 = 5.00 give a total of 55.00, in whatever
        // order the entries come.
        fValorTotal += fSaque;
        break;
      case 131: fInstituicao = texto; break;
      case 132: fBandeira = texto; break;
      case 133: fNSU = texto; break;
      case 134: fNSUComprovante = texto; break;
      case 135: fCodigoAutorizacaoTransacao = texto; break;
      case 139: fValorEntradaCDC = valor.AsCurrency(); break;
      case 140: fDataEntradaCDC = valor.AsDate(); break;
      // Only marks that installments exist; their dates and amounts are read after the loop, once
      // the count from 505 or 511 is known, since those need not come before 141.
      case 141: temParcelas = true; break;
      case 156: fRede = texto; break;
      case 157: fCodigoEstabelecimento = texto; break;
      // A 0 gives 'J', any other number 'F'.
      case 501: fTipoPessoa = valor.AsInteger() == 0 ? 'J' : 'F'; break;
      case 502: fDocumentoPessoa = texto; break;
      case 505: fQtdParcelas = valor.AsInteger(); break;
      case 506: fDataPreDatado = valor.AsDate(); break;
      // 505 and 511 both set the installment count; whichever comes later in the content wins.
      case 511: fQtdParcelas = valor.AsInteger(); break;
      case 515: fDataHoraTransacaoCancelada = valor.AsDate(); break;
      case 516: fNSUTransacaoCancelada = texto; break;
      case 527: fDataVencimento = valor.AsDate(); break;
      case 613:
        fCMC7 = texto;
        // The six bytes from position 20 of the raw text; a text of 21 to 25 bytes yields whatever
        // follows position 20.
        fCheque = ansi.size() > 20 ? Cp1252ToUtf8(ansi.substr(20, 6)) : std::string();
        break;
      case 626: fBanco = texto; break;
      case 627: fAgencia = texto; break;
      case 628: fAgenciaDC = texto; break;
      case 629: fConta = texto; break;
      case 630: fContaDC = texto; break;
      case 800: fCodigoHASH = texto; break;
      case 899:
        // The fields, not the setters: the setters would write the entries being read.
        switch (linha.Sequencia()) {
          case 1: {
            // Compared after upper-casing, so "s" and "S" set fCNFEnviado and anything else, such
            // as "SIM", clears it.
            std::string s = valor.AsString();
            for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            fCNFEnviado = s == "S";
            break;
          }
          case 2: fIndiceFPG_ECF = Cp1252ToUtf8(valor.AsString()); break;
          case 3: fOrdemPagamento = valor.AsInteger(); break;
          case 100: fHeader = texto; break;
          case 101: fID = valor.AsInteger(); break;
          case 102: fDocumentoVinculado = texto; break;
          case 103: fValorTotal += valor.AsCurrency(); break;
          default: break;
        }
        break;
      case 2021: fNumeroCartao = texto; break;
      case 4029:
        fDesconto = valor.AsCurrency();
        fValorTotal -= fDesconto;
        break;
      default: break;
    }
  }

  // The count follows the longer copy, e.g. 30 and 32 lines give 32.
  fQtdLinhasComprovante = static_cast<int>(
      std::max(fImagemComprovante1aVia.size(), fImagemComprovante2aVia.size()));

  fParcelas.Clear();
  // Needs both a 141 entry and a positive count; the count is capped at 999 like the sequences
  // GravaInformacao assigns, and sequence s of 141 pairs with sequence s of 142.
  if (temParcelas && fQtdParcelas > 0) {
    const int quantidade = std::min(fQtdParcelas, kMaxSequencia);
    for (int s = 1; s <= quantidade; ++s) {
      auto parcela = std::make_unique<TZuCliSiTefRespParcela>();
      parcela->Vencimento = fConteudo.LeInformacao(141, s).AsDate();
      parcela->Valor = fConteudo.LeInformacao(142, s).AsCurrency();
      fParcelas.Add(std::move(parcela));
    }
  }
}
