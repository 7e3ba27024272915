// The scriptable tray library in a test: a private copy (so each test has a library, and a
// log, of its own), loaded by the tray layer by path like the real one, and driven here
// through the same loaded instance.
#pragma once

#include "support/temp_dir.hpp"
#include "test_paths.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mvtest {

class FakeTray {
 public:
  FakeTray() {
    path_ = (dir_.path / "libmoravel-tray.so").string();
    std::filesystem::copy_file(MV_TRAY_FAKE_LIB, path_);
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
    log_ = reinterpret_cast<char* (*)()>(dlsym(handle_, "fake_tray_log"));
    free_ = reinterpret_cast<void (*)(char*)>(dlsym(handle_, "fake_tray_free"));
    wait_ = reinterpret_cast<int (*)(const char*, int, int)>(dlsym(handle_, "fake_tray_wait"));
    click_ = reinterpret_cast<int (*)(std::int32_t)>(dlsym(handle_, "fake_tray_click"));
    noDisplay_ = reinterpret_cast<void (*)()>(dlsym(handle_, "fake_tray_no_display"));
  }
  ~FakeTray() { dlclose(handle_); }
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;

  const std::string& path() const { return path_; }

  // Every call the library took so far, one line each.
  std::vector<std::string> Lines() const {
    char* text = log_();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    free_(text);
    return lines;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Waits until `needle` has been logged `count` times (a minute at most, so that a fault
  // fails the test instead of hanging it).
  bool WaitFor(const std::string& needle, int count = 1) const { return wait_(needle.c_str(), count, 60000) == 1; }
  // Delivers a click on `id` from the library's loop; returns once the callback returned.
  bool Click(std::int32_t id) const { return click_(id) == 1; }
  void NoDisplay() const { noDisplay_(); }

 private:
  TempDir dir_;
  std::string path_;
  void* handle_ = nullptr;
  char* (*log_)() = nullptr;
  void (*free_)(char*) = nullptr;
  int (*wait_)(const char*, int, int) = nullptr;
  int (*click_)(std::int32_t) = nullptr;
  void (*noDisplay_)() = nullptr;
};

}  // namespace mvtest
