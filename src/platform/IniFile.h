#pragma once
// INI file with Windows profile-string semantics, read and written in place.
//
//   IniFile ini("/opt/kelvra/SvcKelvraSiTef.ini");
//   int port = ini.ReadInteger("sitef", "server_port", 0);   // "Sitef"/"SERVER_PORT" match too
//   ini.WriteBool("sitef", "need_update", true);             // writes need_update=1
//
// Every read goes to the file at the moment of the read, so an edit made by hand takes effect on
// the next read. Section and key names compare case-insensitively (ASCII). A value is the text
// after the first '=', trimmed of blanks; a value wrapped in a matching pair of double or single
// quotes loses the quotes. Lines starting with ';' are comments. When a section or a key appears
// twice, the first one counts. A write changes one line and keeps every other line byte for
// byte; the file is replaced atomically (temporary file + rename) and created with mode 0600.
// A missing or unreadable file reads as empty, so every read yields its default.
#include <mutex>
#include <string>

class IniFile {
 public:
  explicit IniFile(std::string path);

  const std::string& FileName() const;

  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // Decimal with optional sign, or hexadecimal as "0x1F" / "$1F"; anything else gives `def`.
  int ReadInteger(const std::string& section, const std::string& key, int def) const;
  // An integer, true when non-zero; text that is not an integer gives `def`.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;

  // Throw std::invalid_argument when the section, key or value holds CR, LF or NUL, when the
  // section is empty or holds ']', or when the key is empty, holds '=' or starts with ';' or '['
  // (such names could not be read back). Throw std::runtime_error when the file cannot be written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int value);
  void WriteBool(const std::string& section, const std::string& key, bool value);  // "1" / "0"

  // Remove every line of the key in every copy of the section; no change when absent.
  void DeleteKey(const std::string& section, const std::string& key);
  // Remove every copy of the section with its lines; no change when absent.
  void EraseSection(const std::string& section);

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;

 private:
  std::string fFileName;
  // Writes are read-modify-write of the whole file; this keeps two writers of one object from
  // losing each other's change. Readers need no lock because the file is replaced by rename.
  mutable std::mutex fWriteLock;
};
