// One entry of the tray menu. Its fields live under the tray's registry lock, and every change
// goes to the native side whole while that lock is held, so the menu shows the item as the
// registry holds it.
#pragma once

#include "base/chan.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace mv::tray {

class Systray;

// Where an item's clicks go: a hand-off queue (capacity 0) on the loop, carrying the id of the
// item clicked. A click that finds nobody waiting on it is dropped.
using ClickChan = Chan<std::int32_t>;

class MenuItem {
 public:
  MenuItem(Systray& tray, std::int32_t id, std::string title, std::string tooltip,
           std::shared_ptr<ClickChan> clicked);
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  std::int32_t id() const { return id_; }
  std::string title() const;
  bool Disabled() const;
  bool Checked() const;

  // The queue the item's clicks go to. Several items may share one, so that a single task
  // can wait for a click on any of them.
  std::shared_ptr<ClickChan> ClickedCh() const;
  void SetClickedCh(std::shared_ptr<ClickChan> ch);

  // Each changes the field and sends the whole item again.
  void SetTitle(std::string title);
  void SetTooltip(std::string tooltip);
  void Enable();
  void Disable();
  void Check();
  void Uncheck();
  // Removes the item from the native menu; Show sends it again.
  void Hide();
  void Show();

 private:
  friend class Systray;
  template <class Change>
  void update(Change change);

  Systray& tray_;
  const std::int32_t id_;
  // Under the tray's registry lock.
  std::string title_;
  std::string tooltip_;
  bool disabled_ = false;
  bool checked_ = false;
  std::shared_ptr<ClickChan> clicked_;
};

}  // namespace mv::tray
