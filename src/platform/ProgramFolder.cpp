/*
 * Picks the program folder: the value of the first "--home" option, else the folder of the
 * executable read from /proc/self/exe, always absolute and ending in one '/'.
 */
#include "platform/ProgramFolder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

std::string ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink adds no terminator and silently cuts a long target, so a result that fills the
    // whole buffer (n == 256) may be cut; the buffer doubles and reads again.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw std::runtime_error(std::string("Não foi possível ler /proc/self/exe: ") + std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableFolder() {
  return AsProgramFolder(std::filesystem::path(ExecutablePath()).parent_path().string());
}

std::string AsProgramFolder(const std::string& folder) {
  std::string abs = std::filesystem::absolute(folder).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  // The root stays "/" instead of becoming "//".
  if (abs != "/") abs += '/';
  return abs;
}

std::string ProgramFolderFromArguments(const std::vector<std::string>& args) {
  static const std::string kOption = "--home";
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (args[i] == kOption) {
      if (i + 1 >= args.size()) throw std::invalid_argument("--home: falta o nome da pasta");
      value = args[i + 1];
    } else if (args[i].rfind(kOption + "=", 0) == 0) {
      value = args[i].substr(kOption.size() + 1);
    } else {
      continue;
    }
    if (value.empty()) throw std::invalid_argument("--home: nome de pasta vazio");
    return AsProgramFolder(value);
  }
  return ExecutableFolder();
}
