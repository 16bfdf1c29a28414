/*
 * Reads the whole file on every call, splits it into lines and classifies each line as blank,
 * comment, section header, key or other. SectionsNamed gives each matching header's range up to
 * the next header, KeyIn searches one range, and Find uses only the first copy. Writes hold the
 * object's mutex, edit the line vector and join it back with the original line endings. Save then
 * swaps the file in through a temporary file and a rename. Lines before the first header belong to
 * no section and are never found.
 */
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Strips one matching pair only; a lone quote character stays, since a pair needs two characters,
// and text that opens with one kind of quote and closes with the other keeps both.
std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

enum class Kind { Blank, Comment, Section, Key, Other };

struct LineInfo {
  Kind kind = Kind::Other;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed and unquoted
};

// The file as lines without their '\n' (a '\r' before it stays in the line, so untouched lines
// are written back exactly).
struct Lines {
  std::vector<std::string> text;
  bool finalNewline = true;
  bool crlf = false;
};

// For "a\nb" this gives lines a and b with finalNewline false, for "a\n" it gives line a with
// finalNewline true, and empty content gives no lines. Only the first line decides crlf.
Lines Split(const std::string& content) {
  Lines lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) {
      lines.text.push_back(content.substr(pos));
      lines.finalNewline = false;
      break;
    }
    lines.text.push_back(content.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (!lines.text.empty() && !lines.text[0].empty() && lines.text[0].back() == '\r') lines.crlf = true;
  return lines;
}

std::string Join(const Lines& lines) {
  std::string out;
  for (size_t i = 0; i < lines.text.size(); ++i) {
    out += lines.text[i];
    if (i + 1 < lines.text.size() || lines.finalNewline) out += '\n';
  }
  return out;
}

// A UTF-8 byte order mark is dropped only from the first line, and a trailing CR is dropped before
// trimming, so neither becomes part of a name or value.
LineInfo Classify(std::string line, bool first) {
  if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string t = Trim(line);
  LineInfo info;
  if (t.empty()) {
    info.kind = Kind::Blank;
  } else if (t[0] == ';') {
    info.kind = Kind::Comment;
  } else if (t[0] == '[') {
    info.kind = Kind::Section;
    size_t close = t.find(']');
    // A header without its ']' still counts: "[abc" names the section abc.
    info.name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  } else if (size_t eq = t.find('='); eq != std::string::npos && eq > 0) {
    info.kind = Kind::Key;
    info.name = Trim(t.substr(0, eq));
    info.value = Unquote(Trim(t.substr(eq + 1)));
  }
  return info;
}

struct Range {
  size_t header;  // index of the "[section]" line
  size_t end;     // one past the last line of the section
};

struct Parsed {
  Lines lines;
  std::vector<LineInfo> info;

  explicit Parsed(const std::string& content) : lines(Split(content)) {
    info.reserve(lines.text.size());
    for (size_t i = 0; i < lines.text.size(); ++i) info.push_back(Classify(lines.text[i], i == 0));
  }

  // Every header with the name yields a range that ends at the next header of any name, so
  // duplicate sections are all returned, in file order.
  std::vector<Range> SectionsNamed(const std::string& section) const {
    std::vector<Range> out;
    for (size_t i = 0; i < info.size(); ++i) {
      if (info[i].kind != Kind::Section || !SameName(info[i].name, section)) continue;
      size_t e = i + 1;
      while (e < info.size() && info[e].kind != Kind::Section) ++e;
      out.push_back({i, e});
    }
    return out;
  }

  std::optional<size_t> KeyIn(const Range& r, const std::string& key) const {
    for (size_t i = r.header + 1; i < r.end; ++i)
      if (info[i].kind == Kind::Key && SameName(info[i].name, key)) return i;
    return std::nullopt;
  }

  // Index of the key line in the first copy of the section, if any.
  std::optional<size_t> Find(const std::string& section, const std::string& key) const {
    auto sections = SectionsNamed(section);
    if (sections.empty()) return std::nullopt;
    return KeyIn(sections.front(), key);
  }
};

// Binary mode keeps CR bytes, which Split and Join need in order to write untouched lines back
// unchanged.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A file that cannot be opened is parsed as empty: every read then gives its default, and the
// first write creates the file.
Parsed Load(const std::string& path) { return Parsed(ReadWholeFile(path).value_or(std::string())); }

[[noreturn]] void WriteFailed(const std::string& path, int err) {
  throw std::runtime_error("Não foi possível gravar o arquivo " + path + ": " + std::strerror(err));
}

// Replaces the file through a temporary file in the same folder, so a reader sees either the old
// or the new content, never half of it. Mode and owner of an existing file are kept.
void Save(const std::string& path, const std::string& content) {
  std::filesystem::path target(path);
  std::error_code ec;
  // A symlink is resolved so that the file it points to is replaced and the link itself survives
  // the rename.
  if (std::filesystem::is_symlink(target, ec)) {
    auto resolved = std::filesystem::canonical(target, ec);
    if (!ec) target = resolved;
  }
  struct stat st{};
  bool exists = ::stat(target.c_str(), &st) == 0;
  mode_t mode = exists ? (st.st_mode & 07777) : 0600;

  // The temporary file sits in the target's own folder because rename replaces a file atomically
  // only within one file system; a bare file name puts it in the current folder.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  if (target.parent_path().empty()) tmpl = "." + target.filename().string() + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // O_CLOEXEC keeps the descriptor out of programs this process spawns while the write is in
  // progress.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) WriteFailed(path, errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(name.data());
    WriteFailed(path, err);
  };
  if (::fchmod(fd, mode) != 0) fail(errno);
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Only possible for a privileged writer; a file it cannot hand back is still written.
    [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
  }
  size_t done = 0;
  // write may accept only part of the buffer or be interrupted; the loop retries on EINTR and
  // carries on from the bytes already written.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename makes it visible under the real name.
  if (::fsync(fd) != 0) fail(errno);
  // A close failure is handled apart from fail, because fail would close the descriptor a second
  // time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.data());
    WriteFailed(path, err);
  }
  if (::rename(name.data(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(name.data());
    WriteFailed(path, err);
  }
}

bool HoldsLineBreakOrNul(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The name checks mirror Classify: ']' would end the header early, '=' in a key would split the
// line at the wrong place, and a leading ';' or '[' would read back as a comment or a header.
void CheckWritable(const std::string& section, const std::string& key, const std::string& value) {
  if (HoldsLineBreakOrNul(section) || HoldsLineBreakOrNul(key) || HoldsLineBreakOrNul(value))
    throw std::invalid_argument("Arquivo INI: seção, chave e valor não podem conter CR, LF ou NUL (" +
                                section + "/" + key + ")");
  std::string s = Trim(section), k = Trim(key);
  if (s.empty() || s.find(']') != std::string::npos)
    throw std::invalid_argument("Arquivo INI: nome de seção inválido: \"" + section + "\"");
  if (k.empty() || k.find('=') != std::string::npos || k[0] == ';' || k[0] == '[')
    throw std::invalid_argument("Arquivo INI: nome de chave inválido: \"" + key + "\"");
}

// "$1F" and "0x1f" give 31. "0x" alone falls through to decimal and fails on the 'x'.
// "-2147483648" passes because the running value may reach INT_MAX + 1 before the sign is applied.
// "2147483648" passes the loop but fails the final range check. A sign is accepted only in
// decimal.
std::optional<int> ParseInteger(const std::string& text) {
  std::string s = text;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s = s.substr(2);
    base = 16;
  } else if (s.size() > 1 && s[0] == '$') {
    s = s.substr(1);
    base = 16;
  }
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (base == 10 && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
    if (s.size() == 1) return std::nullopt;
  }
  long long v = 0;
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = v * base + d;
    if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

IniFile::IniFile(std::string path) : fFileName(std::move(path)) {}

const std::string& IniFile::FileName() const { return fFileName; }

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& def) const {
  Parsed p = Load(fFileName);
  auto at = p.Find(section, key);
  return at ? p.info[*at].value : def;
}

// A missing key and an empty value both give def before any parsing is tried.
int IniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
  std::string text = ReadString(section, key, "");
  if (text.empty()) return def;
  return ParseInteger(text).value_or(def);
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  // "yes" or "true" are not integers and give def; "2" gives true.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  CheckWritable(section, key, value);
  std::lock_guard<std::mutex> lock(fWriteLock);
  Parsed p = Load(fFileName);
  auto& text = p.lines.text;
  const std::string cr = p.lines.crlf ? "\r" : "";
  const std::string line = Trim(key) + "=" + value + cr;
  // A last line without a newline will get one from Join once finalNewline is set below, so in a
  // CRLF file it first gets its CR too.
  if (!p.lines.finalNewline && !text.empty()) text.back() += cr;

  auto sections = p.SectionsNamed(section);
  if (!sections.empty()) {
    const Range& r = sections.front();
    // Only the first copy of a duplicated section is edited, the same copy that reads see.
    if (auto at = p.KeyIn(r, key)) {
      text[*at] = line;
    } else {
      // New keys go after the section's last non-blank line, so the blank line that usually
      // separates it from the next section stays where it is.
      size_t insertAt = r.end;
      while (insertAt > r.header + 1 && p.info[insertAt - 1].kind == Kind::Blank) --insertAt;
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(insertAt), line);
    }
  } else {
    // A blank line separates the new section from existing content unless the file already ends in
    // one; an empty file starts directly with the header.
    if (!text.empty() && p.info.back().kind != Kind::Blank) text.push_back(cr);
    text.push_back("[" + Trim(section) + "]" + cr);
    text.push_back(line);
  }
  p.lines.finalNewline = true;
  Save(fFileName, Join(p.lines));
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(fWriteLock);
  Parsed p = Load(fFileName);
  // Every matching key in every copy of the section is marked first, so the line indices stay
  // valid while the kept lines are copied out.
  std::vector<bool> drop(p.info.size(), false);
  bool any = false;
  for (const Range& r : p.SectionsNamed(section))
    for (size_t i = r.header + 1; i < r.end; ++i)
      if (p.info[i].kind == Kind::Key && SameName(p.info[i].name, key)) any = drop[i] = true;
  if (!any) return;
  Lines kept{{}, p.lines.finalNewline, p.lines.crlf};
  for (size_t i = 0; i < p.lines.text.size(); ++i)
    if (!drop[i]) kept.text.push_back(p.lines.text[i]);
  Save(fFileName, Join(kept));
}

void IniFile::EraseSection(const std::string& section) {
  std::lock_guard<std::mutex> lock(fWriteLock);
  Parsed p = Load(fFileName);
  auto sections = p.SectionsNamed(section);
  if (sections.empty()) return;
  std::vector<bool> drop(p.info.size(), false);
  for (const Range& r : sections) {
    size_t end = r.end;
    // Comments right above the next section header describe that section: keep them.
    if (end < p.info.size()) {
      size_t k = end;
      while (k > r.header + 1 && (p.info[k - 1].kind == Kind::Comment || p.info[k - 1].kind == Kind::Blank)) --k;
      while (k < end && p.info[k].kind == Kind::Blank) ++k;
      end = k;
    }
    for (size_t i = r.header; i < end; ++i) drop[i] = true;
  }
  Lines kept{{}, p.lines.finalNewline, p.lines.crlf};
  for (size_t i = 0; i < p.lines.text.size(); ++i)
    if (!drop[i]) kept.text.push_back(p.lines.text[i]);
  Save(fFileName, Join(kept));
}

bool IniFile::SectionExists(const std::string& section) const {
  return !Load(fFileName).SectionsNamed(section).empty();
}

bool IniFile::ValueExists(const std::string& section, const std::string& key) const {
  return Load(fFileName).Find(section, key).has_value();
}
