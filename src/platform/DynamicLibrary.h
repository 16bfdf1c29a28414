#pragma once
// A shared library loaded at run time by path, and lookup of its exports by name.
//   DynamicLibrary lib("/opt/kelvra/dll/libclisitef.so");   // throws DynamicLibraryError
//   auto fn = lib.Symbol<int (*)(const char*)>("EscreveMensagemPermanentePinPad");  // null if absent
// The handle is released on destruction. A library opened with KeepLoaded stays mapped in the
// process even after that, so state it keeps in memory outlives a release and a reload.
#include <stdexcept>
#include <string>

class DynamicLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DynamicLibrary {
 public:
  // The file a load of `path` would open, without loading it: `path` itself when it has a folder
  // part; for a bare name, the first folder of the loader's search order that holds it
  // (LD_LIBRARY_PATH, the program's run path, the system library folders; not the loader's
  // cache). Empty when none does.
  static std::string FindFile(const std::string& path);

  enum class Unload { Normal, KeepLoaded };

  // A path without "/" is searched for in the platform's library search order.
  explicit DynamicLibrary(const std::string& path, Unload unload = Unload::Normal);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  const std::string& Path() const { return fPath; }
  // Address of the export, or null when the library has no export of that name.
  void* Address(const std::string& name) const;
  template <typename Fn>
  Fn Symbol(const std::string& name) const {
    return reinterpret_cast<Fn>(Address(name));
  }

 private:
  void Release() noexcept;

  std::string fPath;
  void* fHandle = nullptr;
};
