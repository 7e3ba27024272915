#include "tray/menu_item.hpp"

#include "tray/systray.hpp"

namespace mv::tray {

MenuItem::MenuItem(Systray& tray, std::int32_t id, std::string title, std::string tooltip,
                   std::shared_ptr<ClickChan> clicked)
    : tray_(tray), id_(id), title_(std::move(title)), tooltip_(std::move(tooltip)), clicked_(std::move(clicked)) {}

std::string MenuItem::title() const {
  std::shared_lock lock(tray_.registryMu_);
  return title_;
}

bool MenuItem::Disabled() const {
  std::shared_lock lock(tray_.registryMu_);
  return disabled_;
}

bool MenuItem::Checked() const {
  std::shared_lock lock(tray_.registryMu_);
  return checked_;
}

std::shared_ptr<ClickChan> MenuItem::ClickedCh() const {
  std::shared_lock lock(tray_.registryMu_);
  return clicked_;
}

void MenuItem::SetClickedCh(std::shared_ptr<ClickChan> ch) {
  std::unique_lock lock(tray_.registryMu_);
  clicked_ = std::move(ch);
}

template <class Change>
void MenuItem::update(Change change) {
  std::unique_lock lock(tray_.registryMu_);
  change();
  tray_.sendItem(*this);
}

void MenuItem::SetTitle(std::string title) {
  update([&] { title_ = std::move(title); });
}

void MenuItem::SetTooltip(std::string tooltip) {
  update([&] { tooltip_ = std::move(tooltip); });
}

void MenuItem::Enable() {
  update([&] { disabled_ = false; });
}

void MenuItem::Disable() {
  update([&] { disabled_ = true; });
}

void MenuItem::Check() {
  update([&] { checked_ = true; });
}

void MenuItem::Uncheck() {
  update([&] { checked_ = false; });
}

void MenuItem::Show() {
  std::shared_lock lock(tray_.registryMu_);
  tray_.sendItem(*this);
}

void MenuItem::Hide() {
  if (const auto* f = tray_.lib_.get()) f->hide_menu_item(id_);
}

}  // namespace mv::tray
