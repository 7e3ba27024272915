/*
 * Supplies malformed and oversized HTTP/1.1 messages for both ends of a connection and sends them
 * as raw bytes, with no HTTP library to correct them. To try a server, take an entry from
 * HostileRequests, pass it to SendRaw and give the result to CheckAnswer, which returns an empty
 * string when all is as expected. To try a client, StartScriptedServer answers each connection
 * with one fixed text, such as an entry from HostileResponses.
 */
#include "support/hostile_http.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <stdexcept>

namespace mvtest {

namespace {

// Each line in `fields` must bring its own CRLF; the last CRLF added here is the empty line that
// ends the head. Fields of "A: b\r\n" for host h and target / give "GET / HTTP/1.1\r\nHost:
// h\r\nA: b\r\n\r\n".
std::string Head(std::string_view host, std::string_view target, std::string_view fields,
                 std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\n" + std::string(fields) + "\r\n";
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Reads the request head of `c` (up to its empty line), then writes `wire` and closes.
mv::awaitable<void> AnswerScripted(mv::ConnPtr c, std::string wire) {
  std::string head;
  std::array<char, 4096> buf;
  // Searches all that has arrived, since the empty line may be split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await c->Read(boost::asio::buffer(buf));
    if (!n) break;
    head.append(buf.data(), *n);
  }
  // wire is a by-value parameter, so it lives in the coroutine's frame until the write is done.
  co_await c->Write(boost::asio::buffer(wire));
  c->Close();
}

}  // namespace

std::vector<HostileRequest> HostileRequests(std::string_view host, std::string_view target) {
  std::vector<HostileRequest> out;
  // Beast's field container holds lengths up to 65,533 bytes and throws from 65,534 on.
  for (std::size_t n : {65533, 65534, 70000}) {
    // All three sizes must be refused with 431, including the one the container could still hold.
    const std::string size = std::to_string(n);
    out.push_back({"field value of " + size + " bytes",
                   Head(host, target, "X-Big: " + std::string(n, 'v') + "\r\n"), 431});
    // The leading X counts towards the length, hence n - 1 further letters.
    out.push_back({"field name of " + size + " bytes",
                   Head(host, target, "X" + std::string(n - 1, 'n') + ": v\r\n"), 431});
  }
  // Each line is 8 + 30,000 + 2 = 30,010 bytes, so forty of them make 1,200,400 bytes.
  out.push_back({"head over the total limit, every field under the field limit",
                 Head(host, target, Repeat("X-Part: " + std::string(30000, 'p') + "\r\n", 40)), 431});
  // Six bytes a line, 1,800,000 bytes in all: here the number of fields is large and each one
  // tiny.
  out.push_back({"300,000 small fields", Head(host, target, Repeat("a: b\r\n", 300000)), 431});
  out.push_back({"request line of 2 MiB",
                 "GET /" + std::string(2 << 20, 'p') + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n",
                 431});
  out.push_back({"text that is not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400});
  // The explicit length is needed because the text holds zero bytes; without it the string would
  // stop after four. The 11 leading bytes and two CRLFs make 15.
  out.push_back({"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400});
  out.push_back({"field line without a colon", Head(host, target, "NoColonHere\r\n"), 400});
  // No line end follows X-Cut, so the head never completes. Status 0 means no answer is wanted,
  // and the last flag makes SendRaw close its sending side so the server learns that nothing more
  // will come.
  out.push_back({"head cut short", "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                                       "\r\nX-Cut",
                 0, true});
  // "zz" is not a hex chunk size. With -1 CheckAnswer accepts whatever status comes, or none, and
  // only requires that the connection is closed.
  out.push_back({"bad chunk size",
                 Head(host, target, "Transfer-Encoding: chunked\r\n", "POST") + "zz\r\nhello\r\n0\r\n\r\n", -1});
  // Twenty nines exceed the largest unsigned 64-bit value, 18446744073709551615.
  out.push_back({"Content-Length past 64 bits",
                 Head(host, target, "Content-Length: 99999999999999999999\r\n", "POST"), 400});
  // This is 2^63: it fits an unsigned 64-bit number but is one more than a signed one can hold.
  out.push_back({"Content-Length past 63 bits",
                 Head(host, target, "Content-Length: 9223372036854775808\r\n", "POST"), 400});
  // Two bytes follow, so the two lengths disagree about where the body ends.
  out.push_back({"two Content-Lengths that differ",
                 Head(host, target, "Content-Length: 1\r\nContent-Length: 2\r\n", "POST") + "ab", 400});
  // Transfer codings (RFC 9112 6.1, 6.3): a request whose body length cannot be known from
  // its last coding is malformed; a coding the server does not implement is 501. Either
  // way the body is never taken as empty and its bytes as the next request.
  const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
  // A complete, valid request placed after the doubtful body. A server that misjudged the body's
  // end could find it and answer it.
  const std::string next = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
  const struct {
    const char* what;
    const char* fields;
    std::string body;
    int status;
  } codings[] = {
      {"Transfer-Encoding gzip", "Transfer-Encoding: gzip\r\n", "hello" + next, 400},
      {"Transfer-Encoding identity", "Transfer-Encoding: identity\r\n", "hello" + next, 400},
      {"Transfer-Encoding chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", chunkedHello + next, 400},
      {"Transfer-Encoding chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunkedHello + next, 400},
      {"Transfer-Encoding empty", "Transfer-Encoding: \r\n", "hello" + next, 400},
      {"Transfer-Encoding gzip with a Content-Length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n",
       "hello" + next, 400},
      {"Content-Length then Transfer-Encoding chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       chunkedHello + next, 400},
      {"Transfer-Encoding gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedHello + next, 501},
      {"Transfer-Encoding x-unknown then chunked in two fields",
       "Transfer-Encoding: x-unknown\r\nTransfer-Encoding: chunked\r\n", chunkedHello + next, 501},
  };
  for (const auto& c : codings) out.push_back({c.what, Head(host, target, c.fields, "POST") + c.body, c.status});
  // Written out by hand because Head always says HTTP/1.1.
  out.push_back({"Transfer-Encoding in HTTP/1.0",
                 "POST " + std::string(target) + " HTTP/1.0\r\nHost: " + std::string(host) +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHello + next,
                 400});
  return out;
}

// Reads the three digits at offsets 9 to 11, as in "HTTP/1.1 431". Fewer than 12 bytes, another
// prefix or a non-digit among the three gives 0, which stands for no usable status line.
int RawAnswer::status() const {
  if (!bytes.starts_with("HTTP/1.") || bytes.size() < 12) return 0;
  int s = 0;
  auto [end, ec] = std::from_chars(bytes.data() + 9, bytes.data() + 12, s);
  return ec == std::errc() && end == bytes.data() + 12 ? s : 0;
}

mv::awaitable<RawAnswer> SendRaw(mv::ConnPtr c, const HostileRequest& req) {
  RawAnswer out;
  // One limit for the whole exchange, so a server that never closes ends the read loop with a
  // timeout.
  c->SetDeadline(mv::DeadlineIn(std::chrono::seconds(20)));
  // A server that refuses a head part way may close before it has all: the answer is what
  // counts, so a failed write is noted and the reading goes on.
  auto w = co_await c->Write(boost::asio::buffer(req.wire));
  if (!w) out.error = w.err->message;
  if (req.halfClose) {
    // Only a plain TCP connection is half-closed here; for another kind of connection the flag has
    // no effect.
    if (auto tcp = std::dynamic_pointer_cast<mv::TcpConn>(c)) tcp->CloseWrite();
  }
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await c->Read(boost::asio::buffer(buf));
    if (!n) {
      // A reset counts as closed just like an orderly end; only running out of time means the
      // server held on.
      out.closed = !n.error().IsTimeout();
      break;
    }
    out.bytes.append(buf.data(), *n);
  }
  c->Close();
  co_return out;
}

std::string CheckAnswer(const HostileRequest& req, const RawAnswer& got) {
  std::string first = got.bytes.substr(0, got.bytes.find("\r\n"));
  // Tested first, because a connection left open is a failure even when the status is right.
  if (!got.closed) return "the server kept the connection open; it sent: " + first;
  if (req.status > 0 && got.status() != req.status)
    return "want " + std::to_string(req.status) + ", got \"" + first + "\" " + got.error;
  if (req.status == 0 && !got.bytes.empty()) return "want no answer, got \"" + first + "\"";
  return "";
}

// The cases with oversized fields end in "Content-Length: 0", so the response is otherwise
// complete and a client cannot fail merely for want of a body.
std::vector<HostileResponse> HostileResponses() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  std::vector<HostileResponse> out;
  for (std::size_t n : {65533, 65534, 70000}) {
    const std::string size = std::to_string(n);
    out.push_back({"field value of " + size + " bytes",
                   ok + "X-Big: " + std::string(n, 'v') + "\r\nContent-Length: 0\r\n\r\n"});
    out.push_back({"field name of " + size + " bytes",
                   ok + "X" + std::string(n - 1, 'n') + ": v\r\nContent-Length: 0\r\n\r\n"});
  }
  out.push_back({"head over the total limit, every field under the field limit",
                 ok + Repeat("X-Part: " + std::string(30000, 'p') + "\r\n", 40) + "Content-Length: 0\r\n\r\n"});
  out.push_back({"300,000 small fields", ok + Repeat("a: b\r\n", 300000) + "Content-Length: 0\r\n\r\n"});
  out.push_back({"status line of 2 MiB", "HTTP/1.1 200 " + std::string(2 << 20, 'r') + "\r\n\r\n"});
  out.push_back({"text that is not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"});
  out.push_back({"head cut short", ok + "X-Cut"});
  // The head is well formed and the fault lies in the body, so a client meets it only after the
  // status and fields. This is the only entry that passes true.
  out.push_back({"bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", true});
  out.push_back({"Content-Length past 64 bits", ok + "Content-Length: 99999999999999999999\r\n\r\n"});
  out.push_back({"Content-Length past 63 bits", ok + "Content-Length: 9223372036854775808\r\n\r\n"});
  // A coding the engine cannot undo would reach the reader still coded, with nothing to
  // say so.
  out.push_back({"Transfer-Encoding gzip", ok + "Transfer-Encoding: gzip\r\n\r\nhello"});
  out.push_back({"Transfer-Encoding gzip, chunked",
                 ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"});
  return out;
}

// Listens on a port the system picks, so the caller must ask the returned listener for its
// address. Throws if listening fails.
std::shared_ptr<mv::TcpListener> StartScriptedServer(const mv::Executor& ex, std::string wire) {
  auto l = mv::TcpListener::Listen(ex, "127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message);
  auto listener = *l;
  mv::Spawn(ex, [listener, wire, ex]() -> mv::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept();
      // The loop ends when Accept fails. The task holds the listener too, so dropping the returned
      // pointer alone does not stop it.
      if (!c) co_return;
      mv::ConnPtr conn = *c;
      // Each connection gets its own task and its own copy of wire, so a slow client does not hold
      // up the next one.
      mv::Spawn(ex, AnswerScripted(conn, wire));
    }
  });
  return listener;
}

}  // namespace mvtest
