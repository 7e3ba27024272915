// The native tray library, loaded from its file on the first call into it.
#pragma once

#include "tray_native.h"

#include <mutex>
#include <string>

namespace mv::tray {

struct NativeFunctions {
  decltype(&::nativeLoop) nativeLoop;
  decltype(&::quit) quit;
  decltype(&::setIcon) setIcon;
  decltype(&::setTooltip) setTooltip;
  decltype(&::add_or_update_menu_item) add_or_update_menu_item;
  decltype(&::add_separator) add_separator;
  decltype(&::hide_menu_item) hide_menu_item;
};

class NativeLibrary {
 public:
  explicit NativeLibrary(std::string path) : path_(std::move(path)) {}
  // The library stays loaded for the life of the process: its loop thread and callbacks may
  // outlive any one owner.
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // The functions, or null when the library cannot be loaded or lacks one (logged once).
  const NativeFunctions* get();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::once_flag once_;
  NativeFunctions fns_{};
  bool loaded_ = false;
};

}  // namespace mv::tray
