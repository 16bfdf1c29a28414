// "/print": a PDF or layout ("gdi") document from the front end, decoded into a file of its own in
// the program folder and handed to the print queue, which prints and deletes it. A request that
// is accepted gets no reply; printing failures only reach the log.
#include "tef/DmSitef.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/IniFile.h"
#include "printing/Base64.h"
#include "printing/PrintQueue.h"
#include "tef/JsonRead.h"
#include "tef/RequestText.h"

namespace {

constexpr const char* kPdfPrinterProgram = "pdfprint";
// Names of temporary files are drawn again when taken; this many tries before giving up.
constexpr int kNameTries = 20;

}  // namespace

void TDmSitef::SetPrintQueue(TPrintQueue* queue) {
  std::lock_guard<std::mutex> lock(fPrintQueueLock);
  fPrintQueue = queue;
}

void TDmSitef::Print(nlohmann::ordered_json& pRequest, const TSession* /*pSession*/) {
  std::string data;
  try {
    const std::string type = GetJSONField(pRequest, "type");
    if (type != "print") {
      SendClientMessage(BuildErrorMessage("Campo type diferente de print."));
      return;
    }
    // A document runs to megabytes: its text is taken from the request, not copied.
    if (HasJSONField(pRequest, "data") && pRequest.at("data").is_string())
      data = std::move(pRequest.at("data").get_ref<std::string&>());
    else
      data = GetJSONField(pRequest, "data");
    TrimBlanksInPlace(data);
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(e.what()));
    return;
  }
  if (data.empty()) {
    SendClientMessage(BuildErrorMessage("Campo \"data\" não foi preenchido."));
    return;
  }
  try {
    const std::string fileType = GetJSONField(pRequest, "file_type");
    if (fileType != "pdf" && fileType != "gdi") {
      SendClientMessage(BuildErrorMessage("Tipo do arquivo inválido. Valor permitido [pdf,gdi]"));
      return;
    }
    PrintData(fileType, std::move(data));
  } catch (const std::exception& e) {
    SendClientMessage(BuildErrorMessage(std::string("Erro ao imprimir: ") + e.what()));
  }
}

namespace {

// Line breaks, blanks and tabs out, then everything through the first comma (a data-URL prefix).
void CleanBase64InPlace(std::string& text) {
  RemoveLineBreaksAndBlanksInPlace(text);
  const size_t comma = text.find(',');
  if (comma != std::string::npos) text.erase(0, comma + 1);
}

void WriteNewFile(const std::string& bytes, const std::string& AFileName) {
  // Never over another request's file: the name is taken only when it is free.
  const int fd = ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), AFileName);
  size_t written = 0;
  int error = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    // A partial document must not be printed.
    ::unlink(AFileName.c_str());
    throw std::system_error(error, std::generic_category(), AFileName);
  }
}

}  // namespace

std::string TDmSitef::CleanBase64(const std::string& Text) {
  std::string clean = Text;
  CleanBase64InPlace(clean);
  return clean;
}

void TDmSitef::DecodeToFile(const std::string& Text, const std::string& AFileName) {
  std::string bytes = Text;
  CleanBase64InPlace(bytes);
  DecodeBase64InPlace(bytes);
  WriteNewFile(bytes, AFileName);
}

void TDmSitef::PrintData(const std::string& FileType, std::string Data) {
  const std::string printer = fIni.ReadString("sitef", "printer", "");
  if (printer.empty()) {
    SendClientMessage(BuildErrorMessage("Impressora não definida."));
    return;
  }
  std::error_code ec;
  if (FileType == "pdf" && !std::filesystem::exists(std::filesystem::path(fProgramFolder) / kPdfPrinterProgram, ec)) {
    SendClientMessage(BuildErrorMessage("pdfprint não localizado."));
    return;
  }

  auto failed = [this](const std::exception& e) {
    const std::string text = std::string("Erro na conversão do arquivo: ") + e.what();
    Log(text);
    SendClientMessage(text);
  };
  // Decoded over its own text, cleaned twice (once for the request, once for the decoding): a
  // prefix that itself holds a comma goes as well.
  bool decoded = false;
  try {
    CleanBase64InPlace(Data);
    CleanBase64InPlace(Data);
    DecodeBase64InPlace(Data);
    decoded = true;
  } catch (const std::exception& e) {
    failed(e);
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> number(0, 9999998);
  std::string fileName;
  bool created = false;  // only a file this request wrote may go to the queue
  for (int attempt = 0; decoded && attempt < kNameTries; ++attempt) {
    fileName = (std::filesystem::path(fProgramFolder) / (std::to_string(number(random)) + "_Temp." + FileType)).string();
    try {
      WriteNewFile(Data, fileName);
      created = true;
      break;
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::file_exists && attempt + 1 < kNameTries) continue;
      failed(e);
      break;
    } catch (const std::exception& e) {
      failed(e);
      break;
    }
  }
  fSleep(std::chrono::milliseconds(100));

  if (!created || !std::filesystem::exists(fileName, ec)) {
    SendClientMessage(BuildErrorMessage("Arquivo convertido não localizado."));
    return;
  }
  std::lock_guard<std::mutex> lock(fPrintQueueLock);
  if (!fPrintQueue) {
    std::filesystem::remove(fileName, ec);
    SendClientMessage(BuildErrorMessage("Fila de impressão não iniciada."));
    return;
  }
  fPrintQueue->SetPrintSettings("noscale");
  fPrintQueue->AddToQueue(fileName);
}
