// Anonymous usage events (launch, proxy connection results) sent to the analytics collector
// as Measurement Protocol hits. Callers hand an event over and go on; each hit is sent by a
// task of its own, and failures are only logged. The reporter's tasks belong to it: Close
// ends them.
#pragma once

#include "base/chan.hpp"
#include "base/loop.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "net/http_client.hpp"
#include "net/tls.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace mv {

// The Measurement Protocol's collector; hits go to its path "/collect".
inline constexpr const char* kCollectorURL = "https://www.google-analytics.com";

class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  struct Options {
    std::string collectorUrl = kCollectorURL;
    // Whole request: connect, send and the response.
    Duration timeout = std::chrono::seconds(60);
    // Whom the collector's certificate must chain to.
    TlsTrust trust = TlsTrust::System();
  };

  // Puts an event on the queue; waits only while 10 are already waiting. Loop thread.
  awaitable<void> Event(std::string category, std::string action, std::string label,
                        std::int64_t value);

  // Drops the events still queued, cancels the hits being sent and returns once every task
  // of the reporter has ended; later events are dropped. Loop thread.
  awaitable<void> Close();

  Reporter(Executor ex, std::string clientID, std::string trackingID, std::string appName,
           std::string appVersion, Options opt);

 private:
  friend std::shared_ptr<Reporter> NewReporter(Executor, std::string, std::string, std::string,
                                               std::string, Options);
  void dispatch(const std::string& message);
  awaitable<void> report(std::string category, std::string action, std::string label,
                         std::string value);

  const std::string trackingID;
  const std::string clientID;
  const std::string appName;
  const std::string appVersion;
  const std::string userAgent;
  const std::string collectUrl_;
  http::Client httpClient;
  Chan<std::string> ch;
  TaskGroup tasks_;  // the queue's reader and the hits being sent
};

// Creates the reporter and starts its task on `ex`. The task ends at Close (or once the
// reporter is gone).
std::shared_ptr<Reporter> NewReporter(Executor ex, std::string clientID, std::string trackingID,
                                      std::string appName, std::string appVersion,
                                      Reporter::Options opt = {});

// The operating system and processor architecture joined by "_" ("linux_amd64"), the label
// of the launch event and the hits' user agent.
std::string PlatformLabel();

}  // namespace mv
