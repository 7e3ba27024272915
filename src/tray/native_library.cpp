#include "tray/native_library.hpp"

#include "base/log.hpp"

#include <dlfcn.h>

namespace mv::tray {
namespace {

template <class F>
bool Resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  if (out == nullptr) Log("Unable to find %s in the tray library: %s", name, std::string(dlerror()));
  return out != nullptr;
}

}  // namespace

const NativeFunctions* NativeLibrary::get() {
  std::call_once(once_, [this] {
    void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      Log("Unable to load tray library %v: %v", path_, std::string(dlerror()));
      return;
    }
    NativeFunctions f{};
    loaded_ = Resolve(handle, "nativeLoop", f.nativeLoop) && Resolve(handle, "quit", f.quit) &&
              Resolve(handle, "setIcon", f.setIcon) && Resolve(handle, "setTooltip", f.setTooltip) &&
              Resolve(handle, "add_or_update_menu_item", f.add_or_update_menu_item) &&
              Resolve(handle, "add_separator", f.add_separator) &&
              Resolve(handle, "hide_menu_item", f.hide_menu_item);
    if (loaded_) fns_ = f;
  });
  return loaded_ ? &fns_ : nullptr;
}

}  // namespace mv::tray
