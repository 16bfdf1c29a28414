#pragma once
// TEF key-value files. A line is key + " = " + value, the key being identification and sequence
// ("029-012"); a file is the sorted set of such lines, CP1252, each ended by CR LF.
//   TZuCliSiTefArquivo arq;
//   arq.GravaInformacao(3, 0, "1250");             // "003-000 = 1250"
//   double v = arq.LeInformacao(3, 0).AsFloat();  // 12.5
//   arq.GravarArquivo("/var/lib/tef/resp.tef", true);
// Reads hand out one shared line object per file: take what you need before the next read.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Cp1252.h"
#include "tefcomponent/ZuCliSiTefErros.h"
#include "tefcomponent/ZuCliSiTefInformacao.h"

class TZuCliSiTefLinha {
 public:
  TZuCliSiTefLinha() = default;
  virtual ~TZuCliSiTefLinha() = default;
  TZuCliSiTefLinha(const TZuCliSiTefLinha&) = delete;
  TZuCliSiTefLinha& operator=(const TZuCliSiTefLinha&) = delete;

  // The raw line, or the line rebuilt from the key and value when none was set.
  virtual AnsiString GetLinha() const;
  // Parses the line; setting the text already held does nothing.
  virtual void SetLinha(const AnsiString& linha);
  AnsiString Linha() const { return GetLinha(); }

  int16_t Identificacao() const { return fIdentificacao; }
  int16_t Sequencia() const { return fSequencia; }
  TZuCliSiTefInformacao& Informacao() { return fInformacao; }
  const TZuCliSiTefInformacao& Informacao() const { return fInformacao; }
  AnsiString Chave() const;

  // "NNN-NNN": identification padded to at least 3 digits, sequence to exactly 3 (1000 -> "100").
  static AnsiString MontaChave(int identificacao, int sequencia);

 private:
  AnsiString fLinha;
  int16_t fIdentificacao = 0;
  int16_t fSequencia = 0;
  TZuCliSiTefInformacao fInformacao;
};

class TZuCliSiTefArquivo {
 public:
  TZuCliSiTefArquivo() = default;
  TZuCliSiTefArquivo(const TZuCliSiTefArquivo&) = delete;
  TZuCliSiTefArquivo& operator=(const TZuCliSiTefArquivo&) = delete;

  // The lines in sorted order (case-insensitive, then byte order; no two identical lines).
  const std::vector<AnsiString>& Conteudo() const { return fConteudo; }
  int Count() const { return static_cast<int>(fConteudo.size()); }
  void Clear() { fConteudo.clear(); }

  // Inserts a raw line at its sorted place; an identical line already held is not repeated.
  void AddLinha(const AnsiString& linha);
  // Replaces every line by the lines of `origem`.
  void Assign(const TZuCliSiTefArquivo& origem);
  // The file image: every line followed by CR LF.
  AnsiString Text() const;
  // Replaces the lines by those of a file image (CR LF, CR or LF breaks; BOM honoured).
  void SetText(std::string_view bytes);

  // Raises EZuCliSiTefArquivo when the file does not exist; other read errors propagate.
  void LeArquivo(const std::string& NomeArquivo);
  // Replaces the file atomically; with DoFlushToDisk the data reaches the disk before the rename.
  void GravarArquivo(const std::string& NomeArquivo, bool DoFlushToDisk = false);

  // Removes the first line of the key; adds key + " = " + value unless the value is empty.
  void GravaInformacao(const AnsiString& Chave, const AnsiString& Informacao);
  void GravaInformacao(const AnsiString& Chave, const TZuCliSiTefInformacao& Informacao);
  void GravaInformacao(int Identificacao, int Sequencia, const AnsiString& Informacao);
  void GravaInformacao(int Identificacao, int Sequencia, const TZuCliSiTefInformacao& Informacao);

  // The shared line object loaded with the key's line, or with the key and an empty value.
  TZuCliSiTefLinha& LeLinha(int Identificacao, int Sequencia);
  TZuCliSiTefInformacao& LeInformacao(int Identificacao, int Sequencia);
  // The shared line object loaded with line `Index`; std::out_of_range outside 0..Count-1.
  TZuCliSiTefLinha& GetLinha(int Index);

  // The smallest sequence n >= 1 with no line (Identificacao, n).
  int PrimeiraSequenciaLivre(int Identificacao) const;

 private:
  // Index of the first line beginning with key + " = ", or -1.
  int IndexOfChave(const AnsiString& chave) const;

  std::vector<AnsiString> fConteudo;
  TZuCliSiTefLinha fLinha;
};
