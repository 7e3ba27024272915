// A count of the connections this process's servers hold, which gives memory back to the
// system once many of them have closed: 20,000 idle peers take hundreds of MiB, which the
// allocator (and the reactor, for its records of sockets) would keep after they are gone.
#pragma once

#include "base/loop.hpp"

#include <cstddef>

namespace mv {

// Held by a server for each connection it serves.
class ServedConnection {
 public:
  // `ex`: the loop the connection is served on.
  explicit ServedConnection(Executor ex);
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  // Connections served now, across the process.
  static std::size_t Count();

 private:
  Executor ex_;
};

}  // namespace mv
