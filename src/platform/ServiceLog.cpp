#include "platform/ServiceLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

bool WriteAll(int fd, const std::string& data) {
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
  return ok;
}

}  // namespace

bool AppendToLogFile(const std::string& path, const std::string& data) noexcept {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  if (::close(fd) != 0) ok = false;
  return ok;
}

TOpenLogFile::~TOpenLogFile() { Close(); }

void TOpenLogFile::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TOpenLogFile::Append(const std::string& path, long period, const std::string& data) noexcept {
  try {
    if (fd_ < 0 || path_ != path || period_ != period) {
      Close();
      fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
      if (fd_ < 0) return false;
      path_ = path;
      period_ = period;
    }
    if (WriteAll(fd_, data)) return true;
  } catch (...) {
  }
  Close();  // opened afresh on the next append
  return false;
}

bool StderrIsJournal() noexcept {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

TServiceLog::TServiceLog(std::string programFolder, std::string serviceName, Clock clock)
    : fProgramFolder(std::move(programFolder)), fServiceName(std::move(serviceName)), fClock(std::move(clock)) {}

void TServiceLog::MirrorTo(int fd) noexcept { fMirrorFd = fd; }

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
    const bool blank = IsBlankText(text);
    std::string line = blank ? "\n" : "[" + FormatDateTime("dd/mm/yyyy hh:nn:ss", now) + "] " + OneLine(text) + "\n";
    // The journal stamps lines itself; it gets the text alone, and no empty lines.
    if (fMirrorFd >= 0 && !blank) WriteAll(fMirrorFd, OneLine(text) + "\n");
    std::filesystem::path file(FilePathAt(now));
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return false;
    return AppendToLogFile(file.string(), line);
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
