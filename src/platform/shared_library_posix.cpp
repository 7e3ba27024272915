#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace mv::platform {
namespace {

std::string LastError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

}  // namespace

Result<void*> LoadSharedLibrary(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(Error::Other(LastError()));
  return handle;
}

Result<void*> LibrarySymbol(void* library, const char* name) {
  void* p = dlsym(library, name);
  if (p == nullptr) return Fail(Error::Other(LastError()));
  return p;
}

}  // namespace mv::platform
