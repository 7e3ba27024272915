// The multiplexer's two roles: the client, which opens streams, and the accepting side (a
// proxy server), which takes the streams its peer opens.
#pragma once

#include "proto/mux_session.hpp"
#include "proto/mux_stream.hpp"

namespace mv::mux {

class Client {
 public:
  explicit Client(std::shared_ptr<Session> session) : s(std::move(session)) {}

  // A new stream with the next id (1, 2, 3 ...). Nothing is sent: the peer learns of it
  // from its first data frame. End of stream once the session has ended.
  Result<std::shared_ptr<Stream>> OpenStream() { return s->OpenStream(); }
  void SetIdleTime(Duration d) { s->SetIdleTime(d); }
  // Closes the carrier, which ends the session and every stream.
  void Close() { s->Close(); }
  const std::shared_ptr<Session>& session() const { return s; }

 private:
  std::shared_ptr<Session> s;
};

// `memPipe` chooses the streams' pipes: in-memory byte pipes holding up to 131072 bytes, or
// (false) pipes that hold one chunk at a time, so the session waits for each stream's reader.
// The session's tasks run in `owner`, whose cancellation ends the session.
std::shared_ptr<Client> NewClient(std::shared_ptr<TaskGroup> owner, ConnPtr conn,
                                  bool memPipe = true);
// The accepting side over `conn`: streams opened by the peer are handed out by Accept.
std::shared_ptr<Session> NewServer(std::shared_ptr<TaskGroup> owner, ConnPtr conn,
                                   bool memPipe = true);

}  // namespace mv::mux
