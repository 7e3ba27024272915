// Hostile HTTP heads for every role of the engine: requests a server must refuse without
// harm (and then keep serving), and responses a client must turn into an error.
#pragma once

#include "net/conn.hpp"
#include "net/tcp.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mvtest {

// What a server must do with a hostile request.
struct HostileRequest {
  std::string what;
  std::string wire;
  // The status of the answer: 431 or 400; 0: the connection closes without one; -1: the
  // head is fine and the body is not, so any answer, after which the connection closes.
  int status = 0;
  // The head is cut short: the client ends its side of the connection after it.
  bool halfClose = false;
};

// The table, each request with Host `host` and request target `target` where it has one.
std::vector<HostileRequest> HostileRequests(std::string_view host, std::string_view target = "/");

// What a server sent back to one request.
struct RawAnswer {
  std::string bytes;
  bool closed = false;  // the server closed the connection (within the wait)
  std::string error;    // a write or dial failure
  int status() const;   // the status of the first answer, 0 when there is none
};

// Writes `req` on `c` (ending the writing side when the case asks for it and `c` is TCP),
// and reads until the server closes, for at most 20 s.
mv::awaitable<RawAnswer> SendRaw(mv::ConnPtr c, const HostileRequest& req);

// Whether `got` is what the case asks for; otherwise a description of the difference.
std::string CheckAnswer(const HostileRequest& req, const RawAnswer& got);

// A response head a client must refuse: the head reads as an error, or (`bodyFails`) the
// head reads and its body gives an error.
struct HostileResponse {
  std::string what;
  std::string wire;
  bool bodyFails = false;
};

std::vector<HostileResponse> HostileResponses();

// A server on 127.0.0.1 that reads each request head and answers `wire`, then closes; it
// stops when the listener is closed.
std::shared_ptr<mv::TcpListener> StartScriptedServer(const mv::Executor& ex, std::string wire);

}  // namespace mvtest
