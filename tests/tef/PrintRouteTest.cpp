/*
 * Drives the "/print" route through the shared DmSitef fixture, with a print queue that is never
 * started. Each file the route hands over therefore stays queued, where the test can inspect it.
 * Requests are built as JSON text and replies compared with the fixture's Error builder. After
 * refusals the program folder is scanned for leftover "_Temp." files. The last test calls the
 * decode helpers directly, to see that an existing file is not overwritten and how base64 text is
 * cleaned.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "DmSitefFixture.h"
#include "printing/PrintQueue.h"

namespace fs = std::filesystem;

namespace {

using Replies = std::vector<std::string>;

class PrintRouteTest : public DmSitefFixture {
 protected:
  void SetUp() override {
    DmSitefFixture::SetUp();
    // A no-op sleeper keeps any wait inside the route from delaying the test.
    dm->SetSleeper([](std::chrono::milliseconds) {});
    // Not started: what the route hands over stays in the queue for the test to see.
    queue = std::make_unique<TPrintQueue>((folder / "pdfprint").string(), "Recibo");
    dm->SetPrintQueue(queue.get());
    // A printer name must be set, or every document is refused with "Impressora não definida.".
    ini->WriteString("sitef", "printer", "Recibo");
  }
  void TearDown() override {
    // The pointer is cleared before queue.reset(), so dm never holds a destroyed queue.
    dm->SetPrintQueue(nullptr);
    queue.reset();
    DmSitefFixture::TearDown();
  }
  // Writes a minimal shell script named pdfprint into the program folder, the file whose absence
  // the pdf check reports.
  void InstallPdfPrint() { std::ofstream(folder / "pdfprint") << "#!/bin/sh\n"; }

  // Values are pasted in without escaping, so a doubled backslash in a C++ string reaches the JSON
  // as an escape such as \r\n.
  static std::string Request(const std::string& data, const std::string& fileType, const std::string& type = "print") {
    return R"({"route":"/print","type":")" + type + R"(","data":")" + data + R"(","file_type":")" + fileType + "\"}";
  }
  // Files the route left in the program folder besides the configuration.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      // Temporary files are recognised by "_Temp." in their name, as in 42_Temp.pdf.
      if (name.find("_Temp.") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  std::unique_ptr<TPrintQueue> queue;
};

// "%PDF-1.4\n" and "<receipt/>" in base64.
const std::string kPdf64 = "JVBERi0xLjQK";
const std::string kGdi64 = "PHJlY2VpcHQvPg==";

TEST_F(PrintRouteTest, RefusedRequests) {
  InstallPdfPrint();
  struct Case {
    std::string name, request, error;
  };
  // Each malformed request gets exactly one error reply. Only a missing file_type carries the
  // "Erro ao imprimir:" prefix, and the file type must be lower case.
  const Case cases[] = {
      {"wrong type", Request(kPdf64, "pdf", "printing"), "Campo type diferente de print."},
      {"no type", R"({"route":"/print","data":"x","file_type":"pdf"})", "Campo type nao encontrado."},
      {"no data", R"({"route":"/print","type":"print","file_type":"pdf"})", "Campo data nao encontrado."},
      {"blank data", Request(" \\r\\n ", "pdf"), "Campo \"data\" não foi preenchido."},
      {"capital file type", Request(kPdf64, "PDF"), "Tipo do arquivo inválido. Valor permitido [pdf,gdi]"},
      {"other file type", Request(kPdf64, "txt"), "Tipo do arquivo inválido. Valor permitido [pdf,gdi]"},
      {"no file type", R"({"route":"/print","type":"print","data":"eA=="})",
       "Erro ao imprimir: Campo file_type nao encontrado."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Route(c.request), Replies{Error(c.error)});
  }
  // Every refusal happens before a file is written or queued.
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(queue->QueuedFiles().empty());
}

TEST_F(PrintRouteTest, PrinterAndPdfProgramChecks) {
  ini->WriteString("sitef", "printer", "");
  // Without a printer, both file types are refused before the pdfprint check is reached.
  for (const std::string type : {"pdf", "gdi"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Route(Request(kPdf64, type)), Replies{Error("Impressora não definida.")});
  }
  ini->WriteString("sitef", "printer", "Recibo");
  EXPECT_EQ(Route(Request(kPdf64, "pdf")), Replies{Error("pdfprint não localizado.")});
  EXPECT_TRUE(TempFiles().empty());
  // A layout document does not need the PDF program.
  EXPECT_EQ(Route(Request(kGdi64, "gdi")), Replies{});
  ASSERT_EQ(queue->QueuedFiles().size(), 1u);
}

TEST_F(PrintRouteTest, AcceptedDocumentIsDecodedIntoAFreshFileAndQueuedWithoutReply) {
  InstallPdfPrint();
  struct Case {
    std::string name, data, type, bytes;
  };
  const Case cases[] = {
      {"bare pdf", kPdf64, "pdf", "%PDF-1.4\n"},
      {"data url with line breaks", "data:application/pdf;base64,JVBE\\r\\nRi0x LjQK", "pdf", "%PDF-1.4\n"},
      {"prefix holding a comma", "data:application/pdf;name=a,b.pdf;base64,JVBERi0xLjQK", "pdf", "%PDF-1.4\n"},
      {"tabs in the text", "\\tJVBE\\tRi0x\\r\\n\\tLjQK", "pdf", "%PDF-1.4\n"},
      {"layout", kGdi64, "gdi", "<receipt/>"},
  };
  // The table covers whitespace, escaped line breaks and tabs, which must all be stripped. It also
  // covers a data URL prefix, which must be removed even when it holds a comma of its own.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each request, so the check below shows that the route changed it to "noscale".
    queue->SetPrintSettings("fit");
    EXPECT_EQ(Route(Request(c.data, c.type)), Replies{});
    const auto files = queue->QueuedFiles();
    ASSERT_FALSE(files.empty());
    const std::string file = files.back();
    // Each request must get a file name not used before.
    EXPECT_TRUE(seen.insert(file).second);
    EXPECT_EQ(fs::path(file).parent_path(), folder);
    // The name is one to seven digits, then "_Temp." and the file type.
    EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(), std::regex("[0-9]{1,7}_Temp\\." + c.type)));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
    EXPECT_EQ(queue->PrintSettings(), "noscale");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(PrintRouteTest, UndecodableDataGivesTheBareTextThenTheError) {
  InstallPdfPrint();
  const Replies replies = Route(Request("JVBER*i0xLjQK", "pdf"));
  ASSERT_EQ(replies.size(), 2u);
  // The first reply is the bare conversion text rather than an error object, and it is also the
  // last log line. The second reply tells that no converted file exists.
  EXPECT_EQ(replies[0].rfind("Erro na conversão do arquivo: Base64 inválido", 0), 0u) << replies[0];
  EXPECT_EQ(replies[1], Error("Arquivo convertido não localizado."));
  EXPECT_EQ(log.back(), replies[0]);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(queue->QueuedFiles().empty());
}

TEST_F(PrintRouteTest, WithoutARunningQueueTheFileIsRemovedAndTheClientTold) {
  dm->SetPrintQueue(nullptr);
  // With no queue, the written file is deleted again and the client gets an error.
  EXPECT_EQ(Route(Request(kGdi64, "gdi")), Replies{Error("Fila de impressão não iniciada.")});
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(PrintRouteTest, DecodeToFileNeverReplacesAnExistingFile) {
  const std::string file = (folder / "42_Temp.pdf").string();
  std::ofstream(file) << "other request";
  try {
    // The file already exists, so the call must throw errc::file_exists and leave its content
    // untouched.
    TDmSitef::DecodeToFile(kPdf64, file);
    ADD_FAILURE() << "existing file replaced";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "other request");
  // Everything through "base64," and all whitespace is dropped, while a later comma is kept.
  EXPECT_EQ(TDmSitef::CleanBase64("data:x;base64,\r\nAB C\n,D"), "ABC,D");
}

}  // namespace
