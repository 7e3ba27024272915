#include "app/app_data.hpp"

#include "base/log.hpp"
#include "base/printf.hpp"
#include "platform/private_file.hpp"
#include "platform/user_home.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <chrono>

namespace mv {

AppData::AppData(std::string fileName, AppDataWriteFn write)
    : FileName(std::move(fileName)),
      write_(write ? std::move(write) : AppDataWriteFn(platform::ReplacePrivateFile)) {
  writer_ = std::thread([this] { writeLoop(); });
}

AppData::~AppData() {
  {
    std::lock_guard guard(lock);
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();  // the writer saves what is pending before it ends
}

std::optional<std::string> AppData::Get(std::string_view key) const {
  std::lock_guard guard(lock);
  auto it = data.find(std::string(key));
  if (it == data.end()) return std::nullopt;
  return it->second;
}

void AppData::Put(std::string_view key, std::string_view value) {
  std::lock_guard guard(lock);
  data.insert_or_assign(std::string(key), std::string(value));
  changed();
}

void AppData::Del(std::string_view key) {
  std::lock_guard guard(lock);
  data.erase(std::string(key));
  changed();
}

void AppData::Clean() {
  std::lock_guard guard(lock);
  data.clear();
  changed();
}

void AppData::Flush() {
  std::unique_lock guard(lock);
  const std::uint64_t made = changes_;
  saved_.wait(guard, [&] { return saved_changes_ >= made; });
}

awaitable<Result<void>> AppData::Saved() {
  auto initiate = [this](auto handler) {
    // Resumed through its own executor: the writer thread must not run the task itself.
    SaveWaiter waiter{0, [h = std::move(handler)](Result<void> r) mutable {
                        auto ex = asio::get_associated_executor(h);
                        asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
                      }};
    std::unique_lock guard(lock);
    if (saved_changes_ >= changes_) {
      Result<void> last = lastSave_;
      guard.unlock();
      waiter.done(std::move(last));
      return;
    }
    waiter.upTo = changes_;
    waiters_.push_back(std::move(waiter));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
      std::move(initiate), asio::use_awaitable);
}

void AppData::changed() {
  ++changes_;
  wake_.notify_one();
}

void AppData::writeLoop() {
  std::unique_lock guard(lock);
  for (;;) {
    wake_.wait(guard, [this] { return closing_ || saved_changes_ < changes_; });
    if (saved_changes_ == changes_) return;  // closing, and nothing is left to save
    // The newest map, taken whole under the lock, so each write is the state after some
    // prefix of the changes; those made meanwhile go into the next write.
    const std::uint64_t upTo = changes_;
    const std::string content = EncodeAppData(data);
    guard.unlock();
    auto r = write_(FileName, content);
    if (!r) Log("save appdata error: %s", r.error());
    guard.lock();
    saved_changes_ = upTo;
    lastSave_ = r;
    saved_.notify_all();
    // Those this save covers, in the order they came; the others wait for a later one.
    std::vector<SaveWaiter> covered, later;
    for (auto& w : waiters_) (w.upTo <= upTo ? covered : later).push_back(std::move(w));
    waiters_ = std::move(later);
    guard.unlock();
    for (auto& w : covered) w.done(r);
    guard.lock();
  }
}

std::string EncodeAppData(const StringMap& data) { return EncodeJson(data) + "\n"; }

Result<std::unique_ptr<AppData>> OpenAppData(std::string_view name, AppDataMemberCheck check) {
  auto home = platform::UserHomeDir();
  if (!home) return Fail(home.error());
  // A forward slash on every system: Windows takes it too.
  std::string path = *home + "/." + std::string(name) + ".conf";
  Log("app data file: %s", path);
  return OpenAppDataFile(std::move(path), {}, std::move(check));
}

Result<std::unique_ptr<AppData>> OpenAppDataFile(std::string path, AppDataWriteFn write, AppDataMemberCheck check) {
  auto content = platform::OpenPrivateFile(path, kMaxAppDataSize);
  if (!content) return Fail(content.error());
  StringMap data;
  bool damaged = false;
  if (auto r = DecodeFirstStringMap(*content, data); !r && !r.error().Is(ErrorKind::eof)) {
    Log("decode appdata error: %s", r.error());
    damaged = true;
  }
  if (check) {
    for (const auto& [key, value] : data) {
      if (auto r = check(key, value); !r) {
        Log("decode appdata error: member %q: %s", key, r.error());
        damaged = true;
      }
    }
  }
  if (damaged) {
    // The file as it was goes aside before anything can replace it: it holds the device's
    // and the user's credentials, which a person may still recover from it.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto kept = platform::KeepPrivateCopy(path, Sprintf(".damaged-%d", now.count()), *content);
    if (!kept) return Fail(kept.error().Wrap("keep damaged appdata file: "));
    Log("damaged appdata file kept as %s", *kept);
  }
  auto store = std::make_unique<AppData>(std::move(path), std::move(write));
  {
    std::lock_guard guard(store->lock);  // the writer already runs
    store->data = std::move(data);
    // What decoded replaces the damage at once, so the next start does not find it again.
    if (damaged) store->changed();
  }
  return store;
}

}  // namespace mv
