// The meek duplex poll session: a byte stream carried as HTTP POST bodies upstream and
// long-poll response bodies downstream, offered to its user as a Conn.
#pragma once

#include "base/task_group.hpp"
#include "net/conn.hpp"
#include "net/http_client.hpp"
#include "proto/meek_transport.hpp"
#include "proto/pipe.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace mv::meek {

class PollRequestGenerator {
 public:
  virtual ~PollRequestGenerator() = default;
  // The request that carries `data` upstream (possibly empty).
  virtual Result<http::Request> GenerateRequest(std::shared_ptr<const std::string> data) = 0;
};

class DomainFrontingPollRequestGenerator final : public PollRequestGenerator {
 public:
  DomainFrontingPollRequestGenerator(http::Url url, std::string host)
      : URL(std::move(url)), Host(std::move(host)) {}
  // A POST to URL with "Connection: keep-alive" and Host replaced when non-empty. A
  // non-empty body goes with its Content-Length, an empty one as a bare last chunk.
  Result<http::Request> GenerateRequest(std::shared_ptr<const std::string> data) override;

  http::Url URL;
  std::string Host;
};

// Timings of a session; tests shorten them.
struct MeekTimings {
  int attempts = 5;
  Duration retryPause = std::chrono::seconds(2);
};

// The session Conn. Read, Write, addresses and deadlines go to the user's end of the pipe;
// Close closes it (the send loop then sends "FIN").
class pollSession final : public Conn {
 public:
  pollSession(std::string sessionID, std::shared_ptr<BytePipeConn> pc)
      : sessionID_(std::move(sessionID)), pc_(std::move(pc)) {}

  Executor get_executor() const override { return pc_->get_executor(); }
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override { return pc_->Read(b); }
  awaitable<WriteResult> Write(asio::const_buffer b) override { return pc_->Write(b); }
  void Close() override { pc_->Close(); }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Addr RemoteAddr() const override { return pc_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { pc_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { pc_->SetWriteDeadline(t); }

  const std::string& sessionID() const { return sessionID_; }

 private:
  std::string sessionID_;
  std::shared_ptr<BytePipeConn> pc_;
};

// 8 random bytes in standard Base64 without padding: 11 characters.
std::string genSessionID();

// Handshakes ("SYN-DUPLEX" over the send transport), then runs the send and receive loops
// as tasks of `owner`, whose cancellation ends them. On failure (an owner that is closing
// included) nothing is left running and the pipe is closed.
awaitable<Result<std::shared_ptr<pollSession>>> NewDuplexClientSession(
    std::shared_ptr<TaskGroup> owner, ClosableRoundTripperPtr sendTransport, ClosableRoundTripperPtr recvTransport,
    std::shared_ptr<PollRequestGenerator> generator, MeekTimings timings = {});

}  // namespace mv::meek
