// The tray layer: the native tray library's loop on the calling thread, the menu's items with
// their ids, the icon and its hover text. One tray runs at a time in a process: the library
// calls back through plain functions that reach the tray whose Run is under way.
#pragma once

#include "base/loop.hpp"
#include "tray/menu_item.hpp"
#include "tray/native_library.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mv::tray {

class Systray {
 public:
  // `loop` is the executor clicks are handed over on; `libraryPath` the native library,
  // loaded on the first call into it.
  Systray(Executor loop, std::string libraryPath);
  Systray(const Systray&) = delete;
  Systray& operator=(const Systray&) = delete;

  // Runs the native loop on the calling thread until the tray is shut down. `ready` runs on a
  // thread of its own once the icon exists, never on the native loop's thread; `onExit` runs
  // on the native thread when the loop has ended. Returns once the loop has ended and `ready`
  // has returned: true when the tray came up, false when it never did (no library, no
  // display), in which case neither action ran.
  bool Run(std::function<void()> ready, std::function<void()> onExit);

  // Shuts the tray down once (later calls, and calls before Run, do nothing) and deletes every
  // temporary icon file written so far.
  void Quit();

  // A new item (enabled, unchecked, with its own click queue) at the end of the menu.
  std::shared_ptr<MenuItem> AddMenuItem(std::string title, std::string tooltip);
  void AddSeparator();

  // Shows an icon given as the bytes of an .ico file. Each call writes a temporary file,
  // which Quit removes.
  void SetIcon(std::string_view icon);
  void SetTooltip(std::string_view text);

  // The temporary icon files written and not yet removed.
  std::vector<std::string> temporaryIcons() const;

 private:
  friend class MenuItem;
  // Sends the item's five values; registry lock held.
  void sendItem(const MenuItem& item);
  void clicked(std::int32_t id);

  static std::uintptr_t onReady(std::uintptr_t);
  static std::uintptr_t onExit(std::uintptr_t);
  static std::uintptr_t onSelected(std::uintptr_t id);
  static std::atomic<Systray*> running_;

  Executor loop_;
  NativeLibrary lib_;
  std::atomic<std::int32_t> nextId_{-1};
  std::atomic<std::int64_t> started_{0};
  std::atomic<std::int64_t> quit_{0};

  mutable std::shared_mutex registryMu_;
  std::map<std::int32_t, std::shared_ptr<MenuItem>> registry_;

  mutable std::mutex iconsMu_;
  std::vector<std::string> icons_;

  std::function<void()> exitAction_;
  // The ready hand-off: the callback only flips the state; the ready thread waits on it.
  enum class ReadyState { waiting, ready, never };
  std::mutex readyMu_;
  std::condition_variable readyCv_;
  ReadyState readyState_ = ReadyState::waiting;
};

}  // namespace mv::tray
