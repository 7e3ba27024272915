// Windows: UTF-8 (the program's text) to and from UTF-16 (the system's), errors of the
// system's calls, and an owned handle.
#pragma once

#include "base/error.hpp"

#include <windows.h>

#include <string>
#include <string_view>

namespace mv::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// "open C:/x: Access is denied.", with the kind the system error maps to.
Error WinPathError(std::string_view op, std::string_view path, DWORD err);

// Closes the handle it holds when it goes away.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = o.h_;
      o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // False when closing failed (a write the system had buffered may be lost).
  bool Close() {
    if (!valid()) return true;
    const bool ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Writes all of `data`; false with the system's error left for GetLastError.
bool WriteAll(HANDLE h, std::string_view data);
// The rest of the file from where `h` stands; false on a read error.
bool ReadAll(HANDLE h, std::string& out);

}  // namespace mv::platform
