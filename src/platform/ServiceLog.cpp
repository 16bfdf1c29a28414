#include "platform/ServiceLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace {

// Blank in the sense of the log: every character a control character or a space.
bool IsBlankText(const std::string& s) {
  for (unsigned char c : s)
    if (c > ' ') return false;
  return true;
}

// One call is one line: a line break inside the text (a client's value quoted in a message, a
// multi-line library text) is written as the escape \r or \n, so nobody can forge log lines.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

bool AppendAll(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

TServiceLog::TServiceLog(std::string programFolder, std::string serviceName, Clock clock)
    : fProgramFolder(std::move(programFolder)), fServiceName(std::move(serviceName)), fClock(std::move(clock)) {}

std::string TServiceLog::FilePathAt(TDateTime when) const {
  DateTimeParts p = DecodeDateTime(when);
  std::string month = LocaleMonthName(p.month) + "-" + FormatDateTime("yyyy", when);
  return fProgramFolder + "Log/" + month + "/" + fServiceName + " " + FormatDateTime("dd-mm-yyyy", when) + ".log";
}

bool TServiceLog::Write(const std::string& text) noexcept {
  try {
    std::lock_guard<std::mutex> lock(fLock);
    // The time is taken under the lock so the lines of a file stay in time order.
    TDateTime now = fClock();
    std::string line = IsBlankText(text) ? "\n" : "[" + FormatDateTime("dd/mm/yyyy hh:nn:ss", now) + "] " + OneLine(text) + "\n";
    std::filesystem::path file(FilePathAt(now));
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return false;
    return AppendAll(file.string(), line);
  } catch (...) {
    return false;
  }
}

std::string PrepareTefLogFile(const std::string& programFolder, TDateTime when) noexcept {
  try {
    std::string month = FormatDateTime("mm-yyyy", when);
    std::error_code ec;
    std::filesystem::create_directory(programFolder + "Log", ec);
    std::filesystem::create_directory(programFolder + "Log/" + month, ec);
    return programFolder + "Log/" + month + "/TEF-" + FormatDateTime("dd-mm-yyyy", when) + ".log";
  } catch (...) {
    return std::string();
  }
}
