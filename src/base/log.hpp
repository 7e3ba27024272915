// The process log: one line per call on standard error, prefixed with the local date and
// time ("2006/01/02 15:04:05 "), no level. Safe from any thread; lines never interleave.
#pragma once

#include "base/printf.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// Writes `text` as one log line; a line feed is added unless the text ends with one.
void LogLine(std::string_view text);

// Text from outside (a destination a client named, an error that repeats it) for a log
// line: unchanged when it holds no control character, otherwise quoted as Go's %q does, so
// that it cannot end the line and start a forged one.
std::string LogSafe(std::string_view text);

// Log(format, args...) formats with Sprintf, then writes one line.
template <class... Args>
void Log(std::string_view format, const Args&... args) {
  LogLine(Sprintf(format, args...));
}

// Where finished lines go (date prefix and line feed included). The sink runs under the
// log's lock, so it must not log itself. An empty sink means standard error.
using LogSink = std::function<void(std::string_view line)>;

// Installs `sink` and returns the one it replaces.
LogSink SetLogSink(LogSink sink);

// Collects the log's lines while it lives (instead of writing them to standard error),
// then puts back the previous sink. For tests that check exact log lines.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // One entry per line, without the date prefix and the final line feed.
  std::vector<std::string> lines() const;
  // Whether any line contains `text`.
  bool Contains(std::string_view text) const;

 private:
  struct Store;
  std::shared_ptr<Store> store_;
  LogSink previous_;
};

}  // namespace mv
