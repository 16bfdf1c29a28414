/*
 * Turns version text into four 16-bit numbers, compares two such sets, and formats them back as
 * dotted text. The service's version comes from a build-time constant, and a shared library's
 * version comes from the numeric suffix of the file its path resolves to. ReadVersionNumbers
 * accepts anything and fills the gaps with zeros, while GetFileVersion refuses any suffix that is
 * not one to four dot-separated groups.
 */
#include "tef/FileVersion.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "platform/DynamicLibrary.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

VersionNumbers ReadVersionNumbers(std::string_view text) {
  VersionNumbers v{0, 0, 0, 0};
  size_t pos = 0;
  for (auto& number : v) {
    while (pos < text.size() && !IsDigit(text[pos])) ++pos;
    const size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    int value = 0;
    // A group with no digits left gives from_chars an empty range, which fails, so that group
    // reads 0.
    auto res = std::from_chars(text.data() + start, text.data() + pos, value);
    if (res.ec != std::errc()) value = 0;
    number = static_cast<uint16_t>(value);
  }
  return v;
}

bool IsNewerVersion(const VersionNumbers& offered, const VersionNumbers& installed) {
  return offered[0] >= installed[0] && offered[3] > installed[3];
}

std::string FormatVersion(const VersionNumbers& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::string GetFileVersion(const std::string& fileName) {
  const std::string file = DynamicLibrary::FindFile(fileName);
  if (file.empty()) return kVersionNotFound;
  std::error_code ec;
  // canonical follows symbolic links, so a path naming libclisitef.so yields the numbered name of
  // the file it finally points to.
  const auto resolved = std::filesystem::canonical(file, ec);
  if (ec || !std::filesystem::is_regular_file(resolved, ec)) return kVersionNotFound;
  const std::string name = resolved.filename().string();
  const auto so = name.rfind(".so.");
  if (so == std::string::npos) return kVersionNotFound;
  const std::string_view suffix = std::string_view(name).substr(so + 4);

  VersionNumbers v{0, 0, 0, 0};
  size_t groups = 0, pos = 0;
  while (pos <= suffix.size()) {
    const size_t start = pos;
    while (pos < suffix.size() && IsDigit(suffix[pos])) ++pos;
    unsigned value = 0;
    auto res = std::from_chars(suffix.data() + start, suffix.data() + pos, value);
    if (pos == start || res.ec != std::errc() || value > 65535 || groups == 4) return kVersionNotFound;
    v[groups++] = static_cast<uint16_t>(value);
    if (pos == suffix.size()) break;
    if (suffix[pos] != '.') return kVersionNotFound;
    ++pos;
  }
  return FormatVersion(v);
}

std::string ServiceVersion() { return FormatVersion(ReadVersionNumbers(KELVRA_SERVICE_VERSION)); }
