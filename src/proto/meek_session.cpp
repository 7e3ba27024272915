#include "proto/meek_session.hpp"

#include "base/base64.hpp"
#include "base/log.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace mv::meek {

namespace {

const std::shared_ptr<const std::string>& NoData() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

// What the server answers with when it has dropped the session.
Error ConnectionReset() {
  return Error{ErrorKind::other, "write: connection reset by peer", 0,
               make_error_code(asio::error::connection_reset)};
}

// The machinery of one session, shared by its two loops.
struct pollSessionClientHandler {
  std::string sessionID;
  std::shared_ptr<BytePipeConn> ps;
  ClosableRoundTripperPtr sendTransport;
  ClosableRoundTripperPtr recvTransport;
  std::shared_ptr<PollRequestGenerator> gen;
  MeekTimings timings;
  bool sendStopped = false;
};

using HandlerPtr = std::shared_ptr<pollSessionClientHandler>;

// Up to `attempts` tries, `retryPause` apart: 200 is the answer, 205 ends the session, any
// other outcome is tried again.
awaitable<Result<http::Response>> sendRecv(ClosableRoundTripperPtr transport, http::Request req,
                                           std::shared_ptr<const std::string> data, MeekTimings t) {
  for (int attempt = 0; attempt < t.attempts; ++attempt) {
    req.body = data;  // each attempt reads the data from its start
    auto r = co_await transport->RoundTrip(req);
    if (!r) {
      Log("sendRecv error: %s", r.error());
    } else if (r->status == 200) {
      co_return r;
    } else if (r->status == 205) {
      co_await r->body->Drain();
      co_return Fail(ConnectionReset());
    } else {
      co_await r->body->Drain();
    }
    co_await Sleep(t.retryPause);
  }
  co_return Fail(TimeoutError());
}

awaitable<Result<http::Response>> roundTrip(HandlerPtr h, ClosableRoundTripperPtr transport,
                                            std::shared_ptr<const std::string> data,
                                            std::string ctrl) {
  auto req = h->gen->GenerateRequest(data);
  if (!req) co_return Fail(req.error());
  req->header.set("X-Session-Id", h->sessionID);
  if (!ctrl.empty()) req->header.set("X-Session-Ctrl", ctrl);
  co_return co_await sendRecv(transport, std::move(*req), data, h->timings);
}

// Copies the body into the pipe in pieces of at most 64 KiB; the rest of the body is read
// and the body closed whatever happens.
awaitable<Result<std::size_t>> readResponse(http::BodyPtr body, std::shared_ptr<BytePipeConn> sink) {
  std::vector<char> buf(64 * 1024);
  std::size_t copied = 0;
  std::optional<Error> err;
  for (;;) {
    auto n = co_await body->Read(asio::buffer(buf));
    if (!n) {
      if (!n.error().Is(ErrorKind::eof)) err = n.error();
      break;
    }
    if (*n == 0) continue;
    auto w = co_await sink->Write(asio::buffer(buf.data(), *n));
    if (!w) {
      err = *w.err;
      break;
    }
    copied += *n;
  }
  co_await body->Drain();
  if (err) co_return Fail(*err);
  co_return copied;
}

awaitable<void> duplexSendLoop(HandlerPtr h) {
  for (;;) {
    std::vector<char> buf(65536);
    h->ps->SetReadDeadline(kNoDeadline);
    // What was written while the last upload waited for its answer goes up in one body: a
    // round trip per piece would hold a burst of small requests to one per round trip.
    auto n = co_await h->ps->ReadQueued(asio::buffer(buf));
    if (!n) {
      Log("duplexSendLoop: outbound stream closed");
      auto r = co_await roundTrip(h, h->sendTransport, NoData(), "FIN");
      if (r) r->body->Close();
      break;
    }
    if (*n == 0) continue;
    auto data = std::make_shared<const std::string>(buf.data(), *n);
    auto r = co_await roundTrip(h, h->sendTransport, data, "");
    if (!r) {
      Log("duplexSendLoop error: %s", r.error());
      break;
    }
    co_await r->body->Drain();
    if (r->WantsClose()) {
      Log("duplexSendLoop: Transport received Close signal from server");
      (void)h->sendTransport->Close();
    }
  }
  h->sendStopped = true;
  h->ps->Close();
  (void)h->sendTransport->Close();
}

awaitable<void> duplexRecvLoop(HandlerPtr h) {
  // Once the send loop has stopped the pipe is closed: a further poll could deliver nothing,
  // and a server that keeps answering empty polls would otherwise be polled for ever.
  while (!h->sendStopped) {
    auto r = co_await roundTrip(h, h->recvTransport, NoData(), "DUPLEX-RECV");
    if (!r) {
      Log("duplexRecvLoop: error roundTrip: %s", r.error());
      break;
    }
    auto copied = co_await readResponse(r->body, h->ps);
    if (!copied) {
      Log("duplexRecvLoop: error readResponse: %s", copied.error());
      break;
    }
    if (r->WantsClose()) {
      Log("duplexRecvLoop: Transport received Close signal from server");
      (void)h->recvTransport->Close();
    }
  }
  h->ps->Close();
  (void)h->recvTransport->Close();
}

}  // namespace

Result<http::Request> DomainFrontingPollRequestGenerator::GenerateRequest(
    std::shared_ptr<const std::string> data) {
  http::Request req;
  req.method = "POST";
  req.url = URL;
  req.body = data ? std::move(data) : NoData();
  // The empty control requests go as a bare last chunk, uploads with their length.
  req.chunked = req.body->empty();
  req.header.set("Connection", "keep-alive");
  if (!Host.empty()) req.host = Host;
  return req;
}

std::string genSessionID() {
  std::array<std::uint8_t, 8> id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    Log("fail to generate a session id: the random source failed");
    std::abort();
  }
  return kBase64RawStd.Encode(std::span<const std::uint8_t>(id));
}

awaitable<Result<std::shared_ptr<pollSession>>> NewDuplexClientSession(
    std::shared_ptr<TaskGroup> owner, ClosableRoundTripperPtr sendTransport, ClosableRoundTripperPtr recvTransport,
    std::shared_ptr<PollRequestGenerator> generator, MeekTimings timings) {
  auto ex = co_await CurrentExecutor();
  auto h = std::make_shared<pollSessionClientHandler>();
  h->sessionID = genSessionID();
  auto [pc, ps] = NewBytePipe(ex, kBytePipeLimit);
  h->ps = ps;
  h->sendTransport = std::move(sendTransport);
  h->recvTransport = std::move(recvTransport);
  h->gen = std::move(generator);
  h->timings = timings;
  auto session = std::make_shared<pollSession>(h->sessionID, pc);

  auto syn = co_await roundTrip(h, h->sendTransport, NoData(), "SYN-DUPLEX");
  if (!syn) {
    Log("fail to finish a SYN request: %s", syn.error());
    session->Close();
    co_return Fail(syn.error());
  }
  co_await syn->body->Drain();
  if (!owner->Spawn([h]() { return duplexSendLoop(h); }) ||
      !owner->Spawn([h]() { return duplexRecvLoop(h); })) {
    session->Close();
    (void)h->sendTransport->Close();
    (void)h->recvTransport->Close();
    co_return Fail(Error::Closed());
  }
  co_return session;
}

}  // namespace mv::meek
