// The auto-updater: a task for the life of the process that asks the update service, shortly
// after start and then periodically, whether a newer build exists for this one (its version
// and the SHA-256 of its file), downloads the offered build or a bsdiff patch through the
// update round trippers, has it verified and swapped in place of the running executable. The
// new build takes effect at the next start.
#pragma once

#include "base/chan.hpp"
#include "base/loop.hpp"
#include "base/time.hpp"
#include "control/ctrl_args.hpp"
#include "model/update_records.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "proto/utils.hpp"
#include "updater/apply_update.hpp"

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace mv {

// When checks happen; tests shorten them.
struct UpdateSchedule {
  Duration first = std::chrono::seconds(10);      // after Run starts
  Duration interval = std::chrono::seconds(3600);  // after a good cycle
  Duration retry = std::chrono::seconds(600);      // after a failed one
  // After a cycle that found the executable cannot be replaced (a read-only install): the
  // offer is not downloaded, and asking again sooner would only repeat that.
  Duration cannotInstall = std::chrono::hours(24);
  // A download that has not ended by then fails (a stalled front must not hold the updater).
  Duration download = std::chrono::minutes(30);
};

class Updater {
 public:
  // `filePath` is the executable that is hashed and replaced.
  Updater(Executor ex, std::string initialVersion, RsaPublicKey pubKey, http::Url url,
          RoundTripperList rtList, std::filesystem::path filePath, UpdateSchedule schedule = {});

  // The updater's task body: returns once Stop has been called (or its task is cancelled).
  awaitable<void> Run();
  // Asks Run to end; it does so when the cycle under way, if any, is over.
  awaitable<void> Stop();
  // The version Run tracks (the running one, then each installed one); none once Run has
  // ended.
  awaitable<std::optional<std::string>> Version();

 private:
  using Reply = std::shared_ptr<Chan<std::string>>;

  // (offered update or none, whether the check went through)
  awaitable<std::pair<std::optional<autoupdate::Result>, bool>> check(std::string version);
  awaitable<Result<std::string>> checksum();
  enum class CycleEnd { good, failed, cannotInstall };
  // (the version now installed, how the cycle ended)
  awaitable<std::pair<std::string, CycleEnd>> update(std::string version);
  Duration pauseAfter(CycleEnd end) const;
  Result<update::ApplyOptions> options(const autoupdate::Result& result) const;
  // Reads the body of a download's response and applies it as `result` says.
  awaitable<std::expected<void, update::ApplyError>> apply(http::Response& resp,
                                                           const autoupdate::Result& result);

  const std::string initialVersion;
  const Duration interval;
  const RsaPublicKey pubKey;
  const http::Url url;
  const std::filesystem::path filePath;
  const RoundTripperList rtList;
  const UpdateSchedule schedule_;
  Chan<bool> stopCh;
  Chan<Reply> queryCh;
  // Hashing the executable and the swap are file work: they run here, never on the loop
  // thread that carries the connections.
  asio::thread_pool files_{1};
};

}  // namespace mv
