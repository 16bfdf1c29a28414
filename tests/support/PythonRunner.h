#pragma once
// Runs a program on Debian's Python (the one with PyJWT and websockets) and returns its output.
//   auto lines = RunPython("import jwt\nprint(jwt.encode({}, 'k' * 32, 'HS256'))\n");
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// The program's standard output, one entry per line; throws when it does not exit with 0.
inline std::vector<std::string> RunPython(const std::string& program) {
  char path[] = "/tmp/kelvra-py-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  std::ofstream(path) << program;
  FILE* f = popen((std::string("/usr/bin/python3 ") + path).c_str(), "r");
  std::vector<std::string> lines;
  std::string cur;
  for (int c; f && (c = fgetc(f)) != EOF;) {
    if (c != '\n') {
      cur += static_cast<char>(c);
    } else {
      lines.push_back(std::move(cur));
      cur.clear();
    }
  }
  const int rc = f ? pclose(f) : -1;
  unlink(path);
  if (rc != 0) throw std::runtime_error("python failed: " + program);
  return lines;
}
