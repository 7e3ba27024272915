// A tray layer over the scriptable library, its native loop on a thread of its own as the
// client's main thread would run it, and the loop the clicks are handed to.
#pragma once

#include "base/loop.hpp"
#include "fake_tray.hpp"
#include "tray/systray.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace mvtest {

struct RunningTray {
  mv::Loop loop;
  FakeTray fake;
  mv::tray::Systray tray{loop.executor(), fake.path()};
  std::thread native;
  std::atomic<int> readyRuns{0}, exitRuns{0};
  bool cameUp = false;

  RunningTray() { loop.Start(); }
  ~RunningTray() {
    if (native.joinable()) {
      tray.Quit();
      native.join();
    }
  }

  // Starts the native loop and returns once the ready action has run.
  bool Run() {
    auto isReady = ready_.get_future();
    native = std::thread([this] {
      cameUp = tray.Run(
          [this] {
            ++readyRuns;
            ready_.set_value();
          },
          [this] { ++exitRuns; });
    });
    return isReady.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  }
  // Waits for Run to return.
  void Join() { native.join(); }
  // Lets the loop run every task step queued so far, and those they queue, a few hops deep.
  void Settle() {
    for (int i = 0; i < 20; ++i) loop.RunSync([]() -> mv::awaitable<void> { co_return; });
  }

 private:
  std::promise<void> ready_;
};

}  // namespace mvtest
