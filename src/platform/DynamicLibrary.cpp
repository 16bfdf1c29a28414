/*
 * Wraps dlopen and dlsym: the constructor loads a library or throws, Address looks up exports in
 * the held handle, and Release closes it. Release runs from the destructor and before a move
 * assignment takes over another object's handle. FindFile says where a bare name would be found,
 * without loading anything.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <utility>
#include <vector>

std::string DynamicLibrary::FindFile(const std::string& path) {
  // A path with a folder part is returned as it is, without checking that the file exists.
  if (path.find('/') != std::string::npos) return path;
  if (path.empty()) return {};
  // The program's own handle knows the folders a dlopen from it searches.
  void* self = dlopen(nullptr, RTLD_LAZY);
  if (!self) return {};
  std::string found;
  Dl_serinfo size{};
  // dlinfo takes two calls: the first reports the buffer size and folder count, and that header
  // must be copied into the buffer before the second call fills in the folder list.
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<unsigned char> buffer(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    *info = size;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt && found.empty(); ++i) {
        const std::string candidate = std::string(info->dls_serpath[i].dls_name) + "/" + path;
        if (::access(candidate.c_str(), F_OK) == 0) found = candidate;
      }
    }
  }
  dlclose(self);
  return found;
}

DynamicLibrary::DynamicLibrary(const std::string& path, Unload unload) : fPath(path) {
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (unload == Unload::KeepLoaded) flags |= RTLD_NODELETE;
  // Clears any pending error so that the message read after a failed dlopen belongs to this call.
  dlerror();
  fHandle = dlopen(path.c_str(), flags);
  if (!fHandle) {
    const char* motivo = dlerror();
    throw DynamicLibraryError("cannot load " + path + (motivo ? std::string(": ") + motivo : ""));
  }
}

DynamicLibrary::~DynamicLibrary() { Release(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : fPath(std::move(other.fPath)), fHandle(std::exchange(other.fHandle, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Release();
    fPath = std::move(other.fPath);
    fHandle = std::exchange(other.fHandle, nullptr);
  }
  return *this;
}

void* DynamicLibrary::Address(const std::string& name) const {
  if (!fHandle) return nullptr;
  dlerror();
  return dlsym(fHandle, name.c_str());
}

void DynamicLibrary::Release() noexcept {
  if (fHandle) dlclose(fHandle);
  fHandle = nullptr;
}
