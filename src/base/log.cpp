#include "base/log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace mv {

namespace {

constexpr std::size_t kPrefixSize = sizeof("2006/01/02 15:04:05 ") - 1;

struct LogState {
  std::mutex mu;
  LogSink sink;
};

// Built on first use, so that logging works from other static initialisers too.
LogState& State() {
  static LogState state;
  return state;
}

void AppendPrefix(std::string& out) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line;
  line.reserve(kPrefixSize + text.size() + 1);
  AppendPrefix(line);
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';

  LogState& state = State();
  const std::lock_guard lock(state.mu);
  if (state.sink) {
    state.sink(line);
  } else {
    // The whole line goes out in one write. Standard error is unbuffered on Linux, but the
    // Windows C runtime buffers it when it is a file or a pipe: the flush sends the line on
    // at once there too, so that a log read while the program runs (or after it is killed)
    // holds every line.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

std::string LogSafe(std::string_view text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  return plain ? std::string(text) : Sprintf("%q", text);
}

LogSink SetLogSink(LogSink sink) {
  LogState& state = State();
  const std::lock_guard lock(state.mu);
  return std::exchange(state.sink, std::move(sink));
}

struct LogCapture::Store {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  previous_ = SetLogSink([store = store_](std::string_view line) {
    line.remove_prefix(std::min(kPrefixSize, line.size()));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::lock_guard lock(store->mu);
    store->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { SetLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard lock(store_->mu);
  return store_->lines;
}

bool LogCapture::Contains(std::string_view text) const {
  const std::lock_guard lock(store_->mu);
  for (const auto& line : store_->lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace mv
