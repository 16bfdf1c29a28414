/*
 * Test helper that gives each test its own scratch directory plus small whole-file read and write
 * helpers. The directory name is unique per object, so tests can create fixed file names without
 * colliding.
 */
#pragma once
// A fresh folder under the system temporary folder, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

class TempDir {
 public:
  TempDir() {
    std::string modelo = (std::filesystem::temp_directory_path() / "tefcomp-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so path_ must be
    // taken from modelo only after the call succeeds.
    if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
    path_ = modelo;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps cleanup failures from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is disabled so that only one object owns the directory and removes it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& nome) const { return (path_ / nome).string(); }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename());
    return out;
  }

  static void Write(const std::string& file, const std::string& bytes) {
    // Binary mode writes the bytes exactly, keeping CRLF and non-ASCII bytes as given.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing file yields an empty string rather than an error.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};
