/*
 * Holds a manager exchange file as a list of "key = value" lines in CP1252, kept sorted by
 * LinhaMenor (case-insensitive, ties broken by bytes) and free of identical lines. Every
 * insertion, key lookup and free-sequence search relies on that order through std::lower_bound.
 * Reading converts text that carries a UTF-8 or UTF-16 byte-order mark, and writing goes through
 * WriteFileAtomically. TZuCliSiTefLinha parses one line into identification, sequence and
 * information. LeLinha and GetLinha both load the one shared fLinha object, so each call changes
 * what references returned by earlier calls see.
 */
#include "tefcomponent/ZuCliSiTefArquivo.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

#include "platform/AtomicFile.h"
#include "tefcomponent/ZuCliSiTefErros.h"

namespace {

// The key is whatever comes before the first occurrence of this separator, both when parsing a
// line and when looking up a key.
constexpr std::string_view kSeparador = " = ";

// Input that does not parse or falls outside int16 yields 0, for example "70000" gives 0.
int16_t ParseInt16(std::string_view s) {
  int32_t v = 0;
  if (!tefvalue::ParseInt32(s, v) || v < INT16_MIN || v > INT16_MAX) return 0;
  return static_cast<int16_t>(v);
}

// Case-insensitive first so that keys sort as the manager programs expect; byte order breaks
// the ties so that only identical lines count as duplicates.
bool LinhaMenor(const AnsiString& a, const AnsiString& b) {
  // Only ASCII letters are folded, so "ABC" and "abc" compare equal here and the byte comparison
  // at the end puts "ABC" first.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return x < y;
  }
  // When one line is a prefix of the other, the shorter one sorts first.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Encodes one code point as 1 to 4 bytes; for example U+00E9 becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A high surrogate followed by a low one is combined into one code point; an unpaired surrogate is
// encoded as it stands; an odd trailing byte is dropped.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// The file's text as CP1252, honouring a UTF-8 or UTF-16 byte-order mark.
AnsiString ParaAnsi(std::string_view bytes) {
  // Text without a byte-order mark is taken unchanged as CP1252.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return Utf8ToCp1252(bytes.substr(3));
  if (bytes.substr(0, 2) == "\xFF\xFE") return Utf8ToCp1252(Utf16ToUtf8(bytes.substr(2), false));
  if (bytes.substr(0, 2) == "\xFE\xFF") return Utf8ToCp1252(Utf16ToUtf8(bytes.substr(2), true));
  return AnsiString(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZuCliSiTefLinha

AnsiString TZuCliSiTefLinha::MontaChave(int identificacao, int sequencia) {
  // Both numbers are zero-padded to three digits and the sequence is cut to its first three
  // characters: (1, 5) gives "001-005" and (141, 1234) gives "141-123". The identification is
  // never cut, so 1234 gives "1234-…".
  std::string id = std::to_string(identificacao);
  if (id.size() < 3) id.insert(0, 3 - id.size(), '0');
  std::string seq = std::to_string(sequencia);
  if (seq.size() < 3) seq.insert(0, 3 - seq.size(), '0');
  return id + "-" + seq.substr(0, 3);
}

AnsiString TZuCliSiTefLinha::GetLinha() const {
  // The stored raw text takes priority; otherwise the line is rebuilt only when the identification
  // is nonzero.
  if (!fLinha.empty()) return fLinha;
  if (fIdentificacao != 0) return Chave() + std::string(kSeparador) + fInformacao.AsString();
  return {};
}

void TZuCliSiTefLinha::SetLinha(const AnsiString& linha) {
  if (linha == fLinha) return;
  fLinha = linha;
  // The blank appended lets a line ending in " =" parse as a key with an empty value.
  size_t pos = (fLinha + " ").find(kSeparador);
  // Without a separator the raw text is still kept, but all parsed fields are cleared.
  if (pos == std::string::npos) {
    fInformacao.SetAsString({});
    fIdentificacao = 0;
    fSequencia = 0;
    return;
  }
  std::string chave = fLinha.substr(0, pos);
  fInformacao.SetAsString(pos + kSeparador.size() < fLinha.size() ? fLinha.substr(pos + kSeparador.size())
                                                                  : std::string());
  // A hyphen before the fifth character is not taken as the separator: the identification
  // always has at least three digits.
  size_t hifen = chave.find('-');
  // Example: "141-002" gives identification 141 and sequence 2. "141" has no hyphen, so hifen
  // becomes 3 and the sequence is 0.
  if (hifen == std::string::npos || hifen < 4) hifen = 3;
  fIdentificacao = ParseInt16(std::string_view(chave).substr(0, std::min(hifen, chave.size())));
  // At most three characters after the hyphen are read as the sequence.
  fSequencia = hifen + 1 < chave.size() ? ParseInt16(std::string_view(chave).substr(hifen + 1, 3)) : 0;
}

AnsiString TZuCliSiTefLinha::Chave() const {
  if (!fLinha.empty()) {
    size_t pos = (fLinha + " ").find(kSeparador);
    return pos == std::string::npos ? AnsiString() : fLinha.substr(0, pos);
  }
  if (fIdentificacao != 0) return MontaChave(fIdentificacao, fSequencia);
  return {};
}

// ---------------------------------------------------------------------------------------------
// TZuCliSiTefArquivo

void TZuCliSiTefArquivo::AddLinha(const AnsiString& linha) {
  // The binary search keeps the order. An identical line is skipped, but lines that differ only in
  // case are both kept.
  auto it = std::lower_bound(fConteudo.begin(), fConteudo.end(), linha, LinhaMenor);
  if (it != fConteudo.end() && *it == linha) return;
  fConteudo.insert(it, linha);
}

void TZuCliSiTefArquivo::Assign(const TZuCliSiTefArquivo& origem) {
  // Guards against assigning the object to itself.
  if (&origem != this) fConteudo = origem.fConteudo;
}

AnsiString TZuCliSiTefArquivo::Text() const {
  AnsiString out;
  for (const auto& l : fConteudo) {
    out += l;
    // CRLF follows every line, including the last one; an empty list gives empty text.
    out += "\r\n";
  }
  return out;
}

void TZuCliSiTefArquivo::SetText(std::string_view bytes) {
  // Splits on CRLF, a lone CR or a lone LF. A blank line between two breaks is added as an empty
  // line, while a break at the very end adds nothing.
  Clear();
  AnsiString texto = ParaAnsi(bytes);
  size_t inicio = 0;
  while (inicio < texto.size()) {
    size_t fim = texto.find_first_of("\r\n", inicio);
    if (fim == std::string::npos) {
      AddLinha(texto.substr(inicio));
      break;
    }
    AddLinha(texto.substr(inicio, fim - inicio));
    inicio = fim + (texto[fim] == '\r' && fim + 1 < texto.size() && texto[fim + 1] == '\n' ? 2 : 1);
  }
}

void TZuCliSiTefArquivo::LeArquivo(const std::string& NomeArquivo) {
  // The list is cleared first, so a failed read leaves it empty.
  Clear();
  struct stat st{};
  // A missing path or a directory raises EZuCliSiTefArquivo; failures to open or read raise
  // std::system_error.
  if (::stat(NomeArquivo.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    throw EZuCliSiTefArquivo("Arquivo: \r\n" + NomeArquivo + "\r\n" + "não encontrado");
  std::ifstream in(NomeArquivo, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Erro ao ler o arquivo " + NomeArquivo);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "Erro ao ler o arquivo " + NomeArquivo);
  SetText(bytes);
}

void TZuCliSiTefArquivo::GravarArquivo(const std::string& NomeArquivo, bool DoFlushToDisk) {
  WriteFileAtomically(NomeArquivo, Text(), DoFlushToDisk);
}

int TZuCliSiTefArquivo::IndexOfChave(const AnsiString& chave) const {
  // The prefix includes the separator, so looking up "141-001" does not match a line "141-0010 =
  // x".
  const std::string prefixo = chave + std::string(kSeparador);
  // Lines beginning with the prefix, or with the prefix in another case, sort into one run that
  // starts where the prefix itself would go.
  auto mesmoInicio = [&prefixo](const AnsiString& linha) {
    if (linha.size() < prefixo.size()) return false;
    for (size_t i = 0; i < prefixo.size(); ++i) {
      unsigned char x = static_cast<unsigned char>(linha[i]), y = static_cast<unsigned char>(prefixo[i]);
      if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
      if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
      if (x != y) return false;
    }
    return true;
  };
  // Walks the run of lines that match the prefix case-insensitively and returns only a match that
  // is exact in case; -1 when there is none.
  for (auto it = std::lower_bound(fConteudo.begin(), fConteudo.end(), prefixo, LinhaMenor);
       it != fConteudo.end() && mesmoInicio(*it); ++it)
    if (it->compare(0, prefixo.size(), prefixo) == 0) return static_cast<int>(it - fConteudo.begin());
  return -1;
}

int TZuCliSiTefArquivo::PrimeiraSequenciaLivre(int Identificacao) const {
  // The code's lines with sequence 1 and up lie in one run, sorted by sequence (digits have no
  // case). While there is no gap the line at place j holds sequence j + 1, so the first place
  // where that fails is found by halving.
  const AnsiString primeira = TZuCliSiTefLinha::MontaChave(Identificacao, 1);
  const std::string prefixo = primeira.substr(0, primeira.size() - 3);  // "141-"
  std::string depois = prefixo;
  // With "141-" this gives "141.". Since '.' comes right after '-', the bound stops the run after
  // the last key that starts with "141-". Lines with sequence 000 sort before "141-001" and are
  // left out of the run.
  depois.back() = static_cast<char>('-' + 1);
  const auto inicio = std::lower_bound(fConteudo.begin(), fConteudo.end(), primeira, LinhaMenor);
  const auto fim = std::lower_bound(inicio, fConteudo.end(), depois, LinhaMenor);
  auto temSequencia = [&prefixo](const AnsiString& linha, int sequencia) {
    const size_t n = prefixo.size();
    if (linha.size() < n + 3 || linha.compare(0, n, prefixo) != 0) return false;
    // Rejects longer keys such as "141-0010".
    if (linha.size() > n + 3 && linha[n + 3] != ' ') return false;
    int lida = 0;
    for (size_t i = n; i < n + 3; ++i) {
      if (linha[i] < '0' || linha[i] > '9') return false;
      lida = lida * 10 + (linha[i] - '0');
    }
    return lida == sequencia;
  };
  // Example: sequences 001, 002 and 004 sit at places 0, 1 and 2. Place 2 holds 4 rather than 3,
  // so baixo ends at 2 and the result is 3. An empty run gives 1.
  size_t baixo = 0, alto = static_cast<size_t>(fim - inicio);
  while (baixo < alto) {
    const size_t meio = baixo + (alto - baixo) / 2;
    if (temSequencia(inicio[static_cast<std::ptrdiff_t>(meio)], static_cast<int>(meio) + 1))
      baixo = meio + 1;
    else
      alto = meio;
  }
  return static_cast<int>(baixo) + 1;
}

void TZuCliSiTefArquivo::GravaInformacao(const AnsiString& Chave, const AnsiString& Informacao) {
  // Any existing line with exactly this key is removed, so empty information deletes the key.
  int i = IndexOfChave(Chave);
  if (i >= 0) fConteudo.erase(fConteudo.begin() + i);
  if (!Informacao.empty()) AddLinha(Chave + std::string(kSeparador) + Informacao);
}

void TZuCliSiTefArquivo::GravaInformacao(const AnsiString& Chave, const TZuCliSiTefInformacao& Informacao) {
  GravaInformacao(Chave, Informacao.AsString());
}

void TZuCliSiTefArquivo::GravaInformacao(int Identificacao, int Sequencia, const AnsiString& Informacao) {
  GravaInformacao(TZuCliSiTefLinha::MontaChave(Identificacao, Sequencia), Informacao);
}

void TZuCliSiTefArquivo::GravaInformacao(int Identificacao, int Sequencia,
                                         const TZuCliSiTefInformacao& Informacao) {
  GravaInformacao(TZuCliSiTefLinha::MontaChave(Identificacao, Sequencia), Informacao.AsString());
}

TZuCliSiTefLinha& TZuCliSiTefArquivo::LeLinha(int Identificacao, int Sequencia) {
  AnsiString chave = TZuCliSiTefLinha::MontaChave(Identificacao, Sequencia);
  int i = IndexOfChave(chave);
  // A missing key yields a line "key = " with empty information, but with its identification and
  // sequence parsed.
  fLinha.SetLinha(i >= 0 ? fConteudo[i] : chave + std::string(kSeparador));
  return fLinha;
}

TZuCliSiTefInformacao& TZuCliSiTefArquivo::LeInformacao(int Identificacao, int Sequencia) {
  return LeLinha(Identificacao, Sequencia).Informacao();
}

TZuCliSiTefLinha& TZuCliSiTefArquivo::GetLinha(int Index) {
  // Index must lie in 0..Count()-1.
  if (Index < 0 || Index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
  fLinha.SetLinha(fConteudo[Index]);
  return fLinha;
}
