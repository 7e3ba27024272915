#include "upkeep/reporter.hpp"

#include "base/log.hpp"
#include "net/http_transport.hpp"
#include "platform/os_arch.hpp"

#include <vector>

namespace mv {
namespace {

constexpr std::size_t kQueueCapacity = 10;

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = s.find(sep, start);
    parts.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string PlatformLabel() {
  return std::string(platform::OSName()) + "_" + std::string(platform::ArchName());
}

Reporter::Reporter(Executor ex, std::string clientID_, std::string trackingID_,
                   std::string appName_, std::string appVersion_, Options opt)
    : trackingID(std::move(trackingID_)),
      clientID(std::move(clientID_)),
      appName(std::move(appName_)),
      appVersion(std::move(appVersion_)),
      userAgent(PlatformLabel()),
      collectUrl_(opt.collectorUrl + "/collect"),
      httpClient(http::Transport::Make({.dialTls = http::DefaultDialTls(opt.trust)}), opt.timeout),
      ch(ex, kQueueCapacity),
      tasks_(ex) {}

std::shared_ptr<Reporter> NewReporter(Executor ex, std::string clientID, std::string trackingID,
                                      std::string appName, std::string appVersion,
                                      Reporter::Options opt) {
  auto r = std::make_shared<Reporter>(ex, std::move(clientID), std::move(trackingID),
                                      std::move(appName), std::move(appVersion), std::move(opt));
  // The task holds the reporter weakly: when the reporter goes, its queue closes and the
  // waiting receive ends without touching it again.
  r->tasks_.Spawn([weak = std::weak_ptr<Reporter>(r), queue = &r->ch]() -> awaitable<void> {
    for (;;) {
      auto message = co_await queue->Recv();
      if (!message) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      self->dispatch(*message);
    }
  });
  return r;
}

awaitable<void> Reporter::Event(std::string category, std::string action, std::string label,
                                std::int64_t value) {
  std::string message = Sprintf("event|%s|%s|%s|%d", category, action, label, value);
  co_await ch.Send(std::move(message));
}

void Reporter::dispatch(const std::string& message) {
  if (message.size() <= 4 || !message.starts_with("event")) return;
  // A "|" inside a field shifts the later ones; parts past the fifth are ignored.
  auto parts = Split(message, '|');
  if (parts.size() < 5) return;
  tasks_.Spawn([self = shared_from_this(), parts = std::move(parts)]() {
    return self->report(parts[1], parts[2], parts[3], parts[4]);
  });
}

awaitable<void> Reporter::Close() {
  auto self = shared_from_this();
  ch.Close();
  while (ch.TryRecv()) {
  }
  co_await tasks_.CancelAndWait();
}

awaitable<void> Reporter::report(std::string category, std::string action, std::string label,
                                 std::string value) {
  Log("report google analytics event: [%s %s %s %s]", category, action, label, value);
  http::Values form{
      {"v", {"1"}},         {"tid", {trackingID}}, {"cid", {clientID}}, {"t", {"event"}},
      {"ec", {category}},   {"ea", {action}},      {"el", {label}},     {"ev", {value}},
      {"an", {appName}},    {"av", {appVersion}},  {"ua", {userAgent}},
  };
  auto resp = co_await httpClient.PostForm(collectUrl_, std::move(form));
  if (!resp) {
    Log("error to report google analytics event: %s", resp.error());
    co_return;
  }
  Log("report return: %d", resp->status);
  resp->body->Close();
}

}  // namespace mv
