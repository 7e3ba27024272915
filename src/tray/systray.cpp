#include "tray/systray.hpp"

#include "base/log.hpp"
#include "platform/temp_file.hpp"
#include "tray/utf16.hpp"

#include <boost/asio/post.hpp>

#include <filesystem>
#include <system_error>
#include <thread>

namespace mv::tray {

std::atomic<Systray*> Systray::running_{nullptr};

Systray::Systray(Executor loop, std::string libraryPath) : loop_(std::move(loop)), lib_(std::move(libraryPath)) {}

bool Systray::Run(std::function<void()> ready, std::function<void()> onExitAction) {
  const NativeFunctions* f = lib_.get();
  if (f == nullptr) return false;
  started_ = 1;
  exitAction_ = std::move(onExitAction);
  readyState_ = ReadyState::waiting;
  // The ready action waits on a thread of its own: the callback only lets it go, so the
  // native loop never runs the program's start-up.
  std::thread readyTask;
  if (ready) {
    readyTask = std::thread([this, ready = std::move(ready)] {
      std::unique_lock lock(readyMu_);
      readyCv_.wait(lock, [this] { return readyState_ != ReadyState::waiting; });
      const bool go = readyState_ == ReadyState::ready;
      lock.unlock();
      if (go) ready();
    });
  }
  running_ = this;
  f->nativeLoop(&Systray::onReady, &Systray::onExit, &Systray::onSelected);
  running_ = nullptr;
  bool cameUp;
  {
    std::lock_guard lock(readyMu_);
    cameUp = readyState_ == ReadyState::ready;
    if (!cameUp) readyState_ = ReadyState::never;
  }
  readyCv_.notify_all();
  if (readyTask.joinable()) readyTask.join();
  return cameUp;
}

std::uintptr_t Systray::onReady(std::uintptr_t) {
  if (Systray* t = running_) {
    {
      std::lock_guard lock(t->readyMu_);
      if (t->readyState_ == ReadyState::waiting) t->readyState_ = ReadyState::ready;
    }
    t->readyCv_.notify_all();
  }
  return 0;
}

std::uintptr_t Systray::onExit(std::uintptr_t) {
  if (Systray* t = running_; t && t->exitAction_) t->exitAction_();
  return 0;
}

std::uintptr_t Systray::onSelected(std::uintptr_t id) {
  if (Systray* t = running_) t->clicked(static_cast<std::int32_t>(id));
  return 0;
}

void Systray::clicked(std::int32_t id) {
  std::shared_ptr<ClickChan> ch;
  {
    std::shared_lock lock(registryMu_);
    auto it = registry_.find(id);
    if (it == registry_.end()) return;
    ch = it->second->clicked_;
  }
  if (!ch) return;
  // The queue belongs to the loop: the hand-off is tried there, and the native thread goes on
  // at once. Nobody waiting on the queue means the click is dropped.
  asio::post(loop_, [ch, id]() mutable {
    std::int32_t signal = id;
    ch->TrySend(signal);
  });
}

void Systray::Quit() {
  std::int64_t notYet = 0;
  if (started_ != 1 || !quit_.compare_exchange_strong(notYet, 1)) return;
  if (const auto* f = lib_.get()) f->quit();
  std::vector<std::string> files;
  {
    std::lock_guard lock(iconsMu_);
    files.swap(icons_);
  }
  for (const auto& name : files) {
    std::error_code ec;
    if (!std::filesystem::remove(name, ec)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      Log("Unable to delete temporary icon file %v: %v", name, ec.message());
    }
  }
}

std::shared_ptr<MenuItem> Systray::AddMenuItem(std::string title, std::string tooltip) {
  const std::int32_t id = ++nextId_;
  auto item = std::make_shared<MenuItem>(*this, id, std::move(title), std::move(tooltip),
                                         std::make_shared<ClickChan>(loop_));
  std::unique_lock lock(registryMu_);
  registry_[id] = item;
  sendItem(*item);
  return item;
}

void Systray::AddSeparator() {
  const std::int32_t id = ++nextId_;
  if (const auto* f = lib_.get()) f->add_separator(id);
}

void Systray::sendItem(const MenuItem& item) {
  auto title = ToUTF16(item.title_);
  if (!title) {
    Log("Unable to convert title to string pointer: %v", title.error());
    return;
  }
  auto tooltip = ToUTF16(item.tooltip_);
  if (!tooltip) {
    Log("Unable to convert tooltip to string pointer: %v", tooltip.error());
    return;
  }
  if (const auto* f = lib_.get()) {
    f->add_or_update_menu_item(item.id_, reinterpret_cast<const std::uint16_t*>(title->c_str()),
                               reinterpret_cast<const std::uint16_t*>(tooltip->c_str()), item.disabled_ ? 1 : 0,
                               item.checked_ ? 1 : 0);
  }
}

void Systray::SetIcon(std::string_view icon) {
  std::lock_guard lock(iconsMu_);
  // After Quit nobody would remove the file.
  if (quit_ == 1) return;
  auto written = platform::WriteTempFile("systray_temp_icon", icon);
  if (!written) {
    Log("Unable to create temp icon: %v", written.error().message);
    return;
  }
  // Closed before the library reads it, so it reads all of it.
  const std::string& name = *written;
  icons_.push_back(name);
  auto path = ToUTF16(name);
  if (!path) {
    Log("Unable to convert name to string pointer: %v", path.error());
    return;
  }
  if (const auto* f = lib_.get()) f->setIcon(reinterpret_cast<const std::uint16_t*>(path->c_str()));
}

void Systray::SetTooltip(std::string_view text) {
  auto tip = ToUTF16(text);
  if (!tip) {
    Log("Unable to convert tooltip to string pointer: %v", tip.error());
    return;
  }
  if (const auto* f = lib_.get()) f->setTooltip(reinterpret_cast<const std::uint16_t*>(tip->c_str()));
}

std::vector<std::string> Systray::temporaryIcons() const {
  std::lock_guard lock(iconsMu_);
  return icons_;
}

}  // namespace mv::tray
