// The service's state and its file. A change reaches the disk (new file, fsync, rename)
// before it takes effect, so a failed write changes nothing.
#pragma once

#include "base/error.hpp"
#include "refservice/state_records.hpp"

#include <memory>
#include <string>

namespace mv::refsvc {

class StateStore {
 public:
  // Reads `dir`/state.json, creating the directory and an empty state when there is none.
  // A file that does not decode is an error: starting afresh would lose its accounts.
  static Result<std::unique_ptr<StateStore>> Open(const std::string& dir);

  const ServiceState& get() const { return state_; }
  // Writes `next` and makes it the state.
  Result<void> Commit(ServiceState next);

  explicit StateStore(std::string path, ServiceState s) : path_(std::move(path)), state_(std::move(s)) {}

 private:
  std::string path_;
  ServiceState state_;
};

}  // namespace mv::refsvc
