#pragma once
// The daily service log and the TEF component log path, both under "<program folder>Log/".
//
//   TServiceLog log("/opt/kelvra/", "KelvraSiTefService");
//   log.Write("O serviço foi inciado.");
//   // -> /opt/kelvra/Log/Janeiro-2025/KelvraSiTefService 31-01-2025.log
//   //    [31/01/2025 14:05:09] O serviço foi inciado.
//
// The month folder is the locale's full month name (LC_TIME, first letter upper-cased), a hyphen
// and the year; it is created, with its parents, on every write, so the first line of a new month
// opens a new folder. Each write opens, appends and closes the file; new files get mode 0640.
#include <functional>
#include <mutex>
#include <string>

#include "platform/DateTime.h"

// Mode of every log file this service creates: its lines hold receipts and payer names.
inline constexpr unsigned kLogFileMode = 0640;

// Appends `data` to `path`, creating it with kLogFileMode; false on failure. Never throws.
bool AppendToLogFile(const std::string& path, const std::string& data) noexcept;

// A log file kept open between appends, for logs written at every step. It is opened again (created
// with kLogFileMode) when the path or the caller's `period` (a day, say) differs from the last
// append's, or after a failed write; a file renamed away meanwhile keeps that period's lines. Not
// thread-safe: the owner serialises its appends.
class TOpenLogFile {
 public:
  TOpenLogFile() = default;
  ~TOpenLogFile();
  TOpenLogFile(const TOpenLogFile&) = delete;
  TOpenLogFile& operator=(const TOpenLogFile&) = delete;

  // One write of `data` (with O_APPEND it lands whole at the end); false on failure. Never throws.
  bool Append(const std::string& path, long period, const std::string& data) noexcept;

 private:
  void Close() noexcept;

  int fd_ = -1;
  std::string path_;
  long period_ = -1;
};

// True when standard error is the journal's stream (JOURNAL_STREAM names its device and inode),
// so that lines written there reach `journalctl -u`.
bool StderrIsJournal() noexcept;

class TServiceLog {
 public:
  using Clock = std::function<TDateTime()>;

  TServiceLog(std::string programFolder, std::string serviceName, Clock clock = Now);

  // Appends "[dd/mm/yyyy hh:mm:ss] " + text (a CR or LF in it written as the two characters \r or
  // \n) and a line break; a text that is empty or only white space writes an empty line. False
  // when the line could not be written. Writers on several threads are serialised, so lines never
  // interleave. Never throws.
  bool Write(const std::string& text) noexcept;

  // Every non-empty line is also written, without its time stamp, to `fd` (the journal's stream);
  // -1 stops it. Set before the log is shared between threads.
  void MirrorTo(int fd) noexcept;
  bool Mirrored() const { return fMirrorFd >= 0; }

  // The file a line written at `when` goes to.
  std::string FilePathAt(TDateTime when) const;

 private:
  std::string fProgramFolder;
  std::string fServiceName;
  Clock fClock;
  std::mutex fLock;
  int fMirrorFd = -1;
};

// Creates "<programFolder>Log" and "<programFolder>Log/mm-yyyy" (one level each; failures are left
// for the writer to meet) and returns "<programFolder>Log/mm-yyyy/TEF-dd-mm-yyyy.log" for `when`.
// Never throws.
std::string PrepareTefLogFile(const std::string& programFolder, TDateTime when) noexcept;
