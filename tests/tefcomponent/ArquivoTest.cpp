/*
 * Tests TZuCliSiTefLinha, one "key = value" line whose key is a zero-padded identification and
 * sequence, and TZuCliSiTefArquivo, a list of such lines. The list is kept sorted by
 * identification then sequence, with one line per key. Storing empty text removes a line, and
 * reads hand back a reference to one shared line object. ArquivoDiscoTest covers reading files
 * with any byte order mark or line break, and writing through the atomic-write helper. The
 * helper's test hook throws at a chosen step.
 */
#include "tefcomponent/ZuCliSiTefArquivo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "TempDir.h"
#include "platform/AtomicFile.h"
#include "tefcomponent/ZuCliSiTefErros.h"

namespace {

using Linhas = std::vector<std::string>;

// Emits each code unit's high and low byte in the chosen order. No byte order mark is added; the
// cases prepend their own.
std::string Utf16(std::u16string_view texto, bool bigEndian) {
  std::string out;
  for (char16_t c : texto) {
    char alto = static_cast<char>(c >> 8), baixo = static_cast<char>(c & 0xFF);
    out += bigEndian ? alto : baixo;
    out += bigEndian ? baixo : alto;
  }
  return out;
}

TEST(LinhaTest, KeysPadTheIdentificationAndCutTheSequence) {
  struct Caso { int id, seq; const char* chave; };
  // The identification is padded to at least three digits but never cut, so 4029 stays whole. The
  // sequence keeps only its first three digits, so 1000 and 12345 become 100 and 123.
  const Caso casos[] = {
      {0, 0, "000-000"},   {29, 12, "029-012"}, {899, 3, "899-003"}, {999, 999, "999-999"},
      {4029, 0, "4029-000"}, {1, 1000, "001-100"}, {1, 100, "001-100"}, {1, 12345, "001-123"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.chave);
    EXPECT_EQ(TZuCliSiTefLinha::MontaChave(c.id, c.seq), c.chave);
  }
}

TEST(LinhaTest, ParsesKeyAndValue) {
  struct Caso { const char* linha; int id, seq; const char* valor; const char* chave; };
  // Only " = " with its spaces separates key from value. The value keeps everything after it,
  // including inner spaces and further " = ". A line without that separator is not parsed: the key
  // stays empty, the numbers stay zero, and Linha keeps the raw text.
  const Caso casos[] = {
      {"029-012 = abc", 29, 12, "abc", "029-012"},
      {"029-012 =", 29, 12, "", "029-012"},
      {"029-012 = ", 29, 12, "", "029-012"},
      {"029-012 =  x ", 29, 12, " x ", "029-012"},
      {"029-012 = a = b", 29, 12, "a = b", "029-012"},
      {"000-000 = CRT", 0, 0, "CRT", "000-000"},
      {"1000-001 = x", 1000, 1, "x", "1000-001"},
      {"4029-000 = 150", 4029, 0, "150", "4029-000"},
      // The hyphen of a two-digit identification stands too early to separate anything.
      {"12-345 = x", 0, 45, "x", "12-345"},
      {"abc-def = x", 0, 0, "x", "abc-def"},
      {"sem separador", 0, 0, "", ""},
      {"029-012=abc", 0, 0, "", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.linha);
    TZuCliSiTefLinha l;
    l.SetLinha(c.linha);
    EXPECT_EQ(l.Identificacao(), c.id);
    EXPECT_EQ(l.Sequencia(), c.seq);
    EXPECT_EQ(l.Informacao().AsString(), c.valor);
    EXPECT_EQ(l.Chave(), c.chave);
    EXPECT_EQ(l.Linha(), c.linha);
  }
}

TEST(ArquivoTest, KeepsLinesSortedByIdentificationThenSequence) {
  TZuCliSiTefArquivo a;
  // Inserted out of order, so Conteudo must come back sorted by identification and then by
  // sequence.
  a.GravaInformacao(999, 999, "0");
  a.GravaInformacao(710, 0, "2");
  a.GravaInformacao(29, 2, "b");
  a.GravaInformacao(0, 0, "CRT");
  a.GravaInformacao(29, 1, "a");
  a.GravaInformacao(3, 0, "100");
  EXPECT_EQ(a.Conteudo(), (Linhas{"000-000 = CRT", "003-000 = 100", "029-001 = a", "029-002 = b",
                                  "710-000 = 2", "999-999 = 0"}));
  EXPECT_EQ(a.Count(), 6);
}

TEST(ArquivoTest, StoringReplacesTheKeysLineAndEmptyTextRemovesIt) {
  TZuCliSiTefArquivo a;
  a.GravaInformacao("010-000", "REDE1");
  // The text key and the numeric pair address the same line. The string overloads and the
  // TZuCliSiTefInformacao overloads each replace it.
  a.GravaInformacao(10, 0, "REDE2");
  EXPECT_EQ(a.Conteudo(), Linhas{"010-000 = REDE2"});
  TZuCliSiTefInformacao v;
  v.SetAsString("REDE3");
  a.GravaInformacao("010-000", v);
  a.GravaInformacao(10, 0, v);
  EXPECT_EQ(a.Conteudo(), Linhas{"010-000 = REDE3"});
  a.GravaInformacao(10, 0, "");
  EXPECT_EQ(a.Count(), 0);
}

TEST(ArquivoTest, SequenceAboveThreeDigitsSharesTheKeyOfItsFirstThree) {
  TZuCliSiTefArquivo a;
  // The key keeps only the first three digits of 1000, so the later write to sequence 100 lands on
  // the same line.
  a.GravaInformacao(29, 1000, "mil");
  EXPECT_EQ(a.LeInformacao(29, 100).AsString(), "mil");
  a.GravaInformacao(29, 100, "cem");
  EXPECT_EQ(a.Conteudo(), Linhas{"029-100 = cem"});
}

TEST(ArquivoTest, IdenticalLinesCollapseButDifferentCaseDoesNot) {
  TZuCliSiTefArquivo a;
  // SetText drops a line identical to one already read, yet keeps two lines under the same key
  // whose values differ only in case. A loaded list can therefore hold one key twice.
  a.SetText("001-000 = 5\r\n030-000 = abc\r\n001-000 = 5\r\n030-000 = ABC\r\n");
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(a.Conteudo()[0], "001-000 = 5");
}

TEST(ArquivoTest, ReadsHandOutTheOneSharedLineObject) {
  TZuCliSiTefArquivo a;
  a.GravaInformacao(1, 0, "11");
  a.GravaInformacao(2, 0, "22");
  // LeInformacao returns a reference to one shared object that every read overwrites. A held
  // reference changes with the next read, so copy the value before reading again.
  TZuCliSiTefInformacao& primeiro = a.LeInformacao(1, 0);
  EXPECT_EQ(primeiro.AsInteger(), 11);
  TZuCliSiTefInformacao& segundo = a.LeInformacao(2, 0);
  EXPECT_EQ(&primeiro, &segundo);
  EXPECT_EQ(primeiro.AsInteger(), 22);
  EXPECT_EQ(&a.GetLinha(0), &a.LeLinha(2, 0));
}

TEST(ArquivoTest, MissingKeyReadsAsEmptyValueUnderThatKey) {
  TZuCliSiTefArquivo a;
  a.GravaInformacao(1, 0, "11");
  // A missing key yields that shared object set to the key with an empty value, every conversion
  // gives zero, and the list gains no line.
  TZuCliSiTefLinha& l = a.LeLinha(15, 3);
  EXPECT_EQ(l.Identificacao(), 15);
  EXPECT_EQ(l.Sequencia(), 3);
  EXPECT_EQ(l.Chave(), "015-003");
  EXPECT_EQ(l.Informacao().AsString(), "");
  EXPECT_EQ(l.Informacao().AsInteger(), 0);
  EXPECT_EQ(l.Informacao().AsFloat(), 0);
  EXPECT_EQ(l.Informacao().AsDate(), 0);
  EXPECT_EQ(a.Count(), 1);
}

TEST(ArquivoTest, GetLinhaOutsideTheListRaises) {
  TZuCliSiTefArquivo a;
  a.GravaInformacao(1, 0, "11");
  EXPECT_EQ(a.GetLinha(0).Identificacao(), 1);
  // Unlike the lookups by key, GetLinha checks its index and throws.
  for (int i : {-1, 1, 100}) {
    SCOPED_TRACE(i);
    EXPECT_THROW(a.GetLinha(i), std::out_of_range);
  }
}

TEST(ArquivoTest, PrefixSearchNeedsTheWholeKey) {
  TZuCliSiTefArquivo a;
  a.AddLinha("0290-001 = x");
  // Lookup matches whole keys only. "029" is not found inside "0290-001", so a new line is
  // inserted and sorts before it.
  a.GravaInformacao("029", "y");
  EXPECT_EQ(a.Conteudo(), (Linhas{"029 = y", "0290-001 = x"}));
}

TEST(ArquivoTest, KeyLookupFindsTheExactCaseAmongOtherCases) {
  TZuCliSiTefArquivo a;
  a.SetText("ABC = 1\r\nabc = 2\r\nAbc = 3\r\nabcd = 4\r\nab = 5\r\n");
  // Each write must hit the line whose key has exactly that case, not a neighbour differing only
  // in case. Removing "aBc", which matches none of them, changes nothing.
  for (const char* chave : {"abc", "ABC", "Abc"}) {
    SCOPED_TRACE(chave);
    a.GravaInformacao(chave, std::string("novo ") + chave);
  }
  EXPECT_EQ(a.Conteudo(), (Linhas{"ab = 5", "ABC = novo ABC", "Abc = novo Abc", "abc = novo abc", "abcd = 4"}));
  a.GravaInformacao("aBc", "");
  EXPECT_EQ(a.Count(), 5);
}

TEST(ArquivoTest, FirstFreeSequenceOfACode) {
  struct Caso {
    const char* nome;
    std::string texto;
    int livre;
  } casos[] = {
      {"no lines", "", 1},
      {"only other codes", "140-001 = a\r\n142-001 = b\r\n1410-001 = c\r\n", 1},
      {"sequence zero only", "141-000 = z\r\n", 1},
      {"one to three", "141-000 = z\r\n141-001 = a\r\n141-002 = b\r\n141-003 = c\r\n142-001 = x\r\n", 4},
      {"gap at two", "141-001 = a\r\n141-003 = c\r\n141-004 = d\r\n", 2},
      {"gap at one", "141-002 = b\r\n", 1},
      {"gap after five", "141-001 = a\r\n141-002 = a\r\n141-003 = a\r\n141-004 = a\r\n141-005 = a\r\n141-009 = a\r\n", 6},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    TZuCliSiTefArquivo a;
    a.SetText(c.texto);
    EXPECT_EQ(a.PrimeiraSequenciaLivre(141), c.livre);
  }
  TZuCliSiTefArquivo a;
  // Each new line must be found by the next search, on through three-digit sequences up to 300.
  for (int n = 1; n <= 300; ++n) {
    ASSERT_EQ(a.PrimeiraSequenciaLivre(141), n);
    a.GravaInformacao(141, n, "x");
  }
}

class ArquivoDiscoTest : public ::testing::Test {
 protected:
  // The hook is cleared even when a test fails midway, so later tests write normally.
  void TearDown() override { SetAtomicWriteHookForTesting(nullptr); }
  TempDir dir;
};

TEST_F(ArquivoDiscoTest, MissingFileRaisesAndLeavesNoLines) {
  TZuCliSiTefArquivo a;
  a.GravaInformacao(1, 0, "11");
  std::string nome = dir.File("nao-existe.tef");
  try {
    // Reading clears the list before looking for the file, so the earlier line is gone even though
    // the read fails.
    a.LeArquivo(nome);
    FAIL() << "no exception";
  } catch (const EZuCliSiTefArquivo& e) {
    EXPECT_EQ(std::string(e.what()), "Arquivo: \r\n" + nome + "\r\nnão encontrado");
  }
  EXPECT_EQ(a.Count(), 0);
}

TEST_F(ArquivoDiscoTest, RoundTripIsByteIdentical) {
  // Quoted values, leading and trailing spaces, an inner " = " and non-ASCII bytes must all go
  // back out unchanged with CRLF breaks, whichever flag GravarArquivo gets.
  const std::string bytes =
      "000-000 = CRT\r\n001-000 = 123\r\n003-000 = 1250\r\n029-001 = \"  Transa\xE7\xE3o  \"\r\n"
      "029-002 = a = b\r\n030-000 =  texto \r\n899-001 = S\r\n999-999 = 0\r\n";
  std::string origem = dir.File("origem.tef"), copia = dir.File("copia.tef");
  TempDir::Write(origem, bytes);
  TZuCliSiTefArquivo a;
  a.LeArquivo(origem);
  EXPECT_EQ(a.Count(), 8);
  a.GravarArquivo(copia, true);
  EXPECT_EQ(TempDir::Read(copia), bytes);
  TZuCliSiTefArquivo b;
  b.LeArquivo(copia);
  b.GravarArquivo(copia, false);
  EXPECT_EQ(TempDir::Read(copia), bytes);
}

TEST_F(ArquivoDiscoTest, ReadsByteOrderMarksAndAnyLineBreak) {
  struct Caso { const char* nome; std::string bytes; };
  const std::string ansi = "Transa\xE7\xE3o";
  // Every encoding and line-break form must load to the same two lines, with the same bytes as the
  // ansi case.
  const Caso casos[] = {
      {"ansi", "030-000 = " + ansi + "\r\n001-000 = 7\r\n"},
      {"utf8", "\xEF\xBB\xBF" "030-000 = Transação\r\n001-000 = 7\r\n"},
      {"utf16le", "\xFF\xFE" + Utf16(u"030-000 = Transação\r\n001-000 = 7\r\n", false)},
      {"utf16be", "\xFE\xFF" + Utf16(u"030-000 = Transação\r\n001-000 = 7\r\n", true)},
      {"lf only, no final break", "030-000 = " + ansi + "\n001-000 = 7"},
      {"cr only", "030-000 = " + ansi + "\r001-000 = 7\r"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::string nome = dir.File("bom.tef");
    TempDir::Write(nome, c.bytes);
    TZuCliSiTefArquivo a;
    a.LeArquivo(nome);
    EXPECT_EQ(a.Conteudo(), (Linhas{"001-000 = 7", "030-000 = " + ansi}));
  }
}

TEST_F(ArquivoDiscoTest, FailedWriteLeavesTheOldFileIntact) {
  const std::string antigo = "001-000 = 1\r\n999-999 = 0\r\n";
  const AtomicWriteStep passos[] = {AtomicWriteStep::Create, AtomicWriteStep::Write,
                                    AtomicWriteStep::Sync, AtomicWriteStep::Rename};
  // A simulated EIO is thrown at each step of the atomic write in turn. The old contents must
  // survive, and no temporary file may be left beside them.
  for (AtomicWriteStep passo : passos) {
    SCOPED_TRACE(static_cast<int>(passo));
    std::string nome = dir.File("ZuCliSiTef_CliSiTef_001.tef");
    TempDir::Write(nome, antigo);
    SetAtomicWriteHookForTesting([passo](AtomicWriteStep s) {
      if (s == passo) throw std::system_error(EIO, std::generic_category(), "falha simulada");
    });
    TZuCliSiTefArquivo a;
    a.GravaInformacao(1, 0, "2");
    a.GravaInformacao(899, 1, "S");
    EXPECT_THROW(a.GravarArquivo(nome, true), std::system_error);
    SetAtomicWriteHookForTesting(nullptr);
    EXPECT_EQ(TempDir::Read(nome), antigo);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"ZuCliSiTef_CliSiTef_001.tef"});
  }
}

TEST_F(ArquivoDiscoTest, WriteReplacesTheFileAndKeepsItsPermissions) {
  std::string nome = dir.File("resp.tef");
  TempDir::Write(nome, "001-000 = 1\r\n");
  ASSERT_EQ(chmod(nome.c_str(), 0640), 0);
  TZuCliSiTefArquivo a;
  a.GravaInformacao(1, 0, "2");
  // The file is replaced with its mode bits kept, and no other file remains in the folder.
  a.GravarArquivo(nome, false);
  EXPECT_EQ(TempDir::Read(nome), "001-000 = 2\r\n");
  struct stat st{};
  ASSERT_EQ(stat(nome.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"resp.tef"});
}

TEST_F(ArquivoDiscoTest, WriteIntoAMissingFolderRaises) {
  TZuCliSiTefArquivo a;
  a.GravaInformacao(1, 0, "2");
  // A missing parent folder is an error; it is not created.
  EXPECT_THROW(a.GravarArquivo(dir.File("nao/existe.tef"), true), std::system_error);
}

TEST_F(ArquivoDiscoTest, EmptyFileWritesNothing) {
  std::string nome = dir.File("vazio.tef");
  TZuCliSiTefArquivo a;
  // With no lines the write still creates the file, empty, and reading it back gives no lines.
  a.GravarArquivo(nome, true);
  EXPECT_EQ(TempDir::Read(nome), "");
  a.LeArquivo(nome);
  EXPECT_EQ(a.Count(), 0);
}

}  // namespace
