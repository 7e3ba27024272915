#include "tray/native_library.hpp"

#include "base/log.hpp"
#include "platform/shared_library.hpp"

namespace mv::tray {
namespace {

template <class F>
bool Resolve(void* handle, const char* name, F& out) {
  auto p = platform::LibrarySymbol(handle, name);
  if (!p) {
    Log("Unable to find %s in the tray library: %s", name, p.error().message);
    return false;
  }
  out = reinterpret_cast<F>(*p);
  return true;
}

}  // namespace

const NativeFunctions* NativeLibrary::get() {
  std::call_once(once_, [this] {
    auto loaded = platform::LoadSharedLibrary(path_);
    if (!loaded) {
      Log("Unable to load tray library %v: %v", path_, loaded.error().message);
      return;
    }
    void* handle = *loaded;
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
