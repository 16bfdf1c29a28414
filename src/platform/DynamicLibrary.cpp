#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <utility>

DynamicLibrary::DynamicLibrary(const std::string& path, Unload unload) : fPath(path) {
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (unload == Unload::KeepLoaded) flags |= RTLD_NODELETE;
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
