// One message at a time over a real TCP pair, with the peer's bytes scripted: what a
// client sends, and how it reads well-formed and malformed responses.
#include "net/http_wire.hpp"
#include "support/hostile_http.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <array>

namespace mv::http {
namespace {

// Everything `c` receives until the peer closes.
awaitable<std::string> ReadToEnd(ConnPtr c) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await c->Read(asio::buffer(buf));
    // Any read error counts as the end, so the other side must be closed before this is called, or
    // the loop goes on waiting.
    if (!n) co_return out;
    out.append(buf.data(), *n);
  }
}

Request Post(std::shared_ptr<const std::string> body, bool chunked) {
  auto r = Request::New("POST", "https://front.test/meek/?a=b", std::move(body));
  EXPECT_TRUE(r);
  // The Host header comes from this field and not from the URL, whose host is front.test; the
  // expected bytes below name svc.test.
  r->host = "svc.test";
  r->chunked = chunked;
  r->header.set("Connection", "keep-alive");
  r->header.set("X-Session-Id", "abc");
  return std::move(*r);
}

// The whole message is compared byte for byte, so the order of the headers counts: Host, then the
// framing header, then the others as they were set. A null body on a POST still sends
// Content-Length: 0, while an empty chunked one sends just the last chunk.
TEST(HttpWire, RequestFraming) {
  struct Case {
    const char* what;
    std::shared_ptr<const std::string> body;
    bool chunked;
    const char* wire;
  } cases[] = {
      {"empty chunked body: the last chunk alone", std::make_shared<const std::string>(), true,
       "POST /meek/?a=b HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n"
       "Connection: keep-alive\r\nX-Session-Id: abc\r\n\r\n0\r\n\r\n"},
      {"bytes with their length", std::make_shared<const std::string>("hello"), false,
       "POST /meek/?a=b HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 5\r\n"
       "Connection: keep-alive\r\nX-Session-Id: abc\r\n\r\nhello"},
      {"bytes chunked", std::make_shared<const std::string>("hello"), true,
       "POST /meek/?a=b HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n"
       "Connection: keep-alive\r\nX-Session-Id: abc\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"no body on a POST", nullptr, false,
       "POST /meek/?a=b HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 0\r\n"
       "Connection: keep-alive\r\nX-Session-Id: abc\r\n\r\n"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    mvtest::Run([&tc](Executor) -> awaitable<void> {
      auto [c, s] = co_await mvtest::TcpPair();
      auto req = Post(tc.body, tc.chunked);
      auto w = co_await WriteRequest(c, req);
      CO_ASSERT_TRUE(w);
      // Closing the client's end lets ReadToEnd finish. The messages are small enough for the
      // socket buffers, so they can be written whole before anyone reads.
      c->Close();
      EXPECT_EQ(co_await ReadToEnd(s), tc.wire);
    });
  }
}

TEST(HttpWire, StreamedBodyGoesChunkedOrWithItsLength) {
  mvtest::Run([](Executor) -> awaitable<void> {
    auto [c, s] = co_await mvtest::TcpPair();
    auto req = Post(nullptr, false);
    req.bodyStream = BytesBody(std::string("abcdef"));
    req.contentLength = 4;  // shorter than the stream: an error, not a corrupt message
    auto w = co_await WriteRequest(c, req);
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "http: ContentLength=4 with Body length 6");
    // The failed write may have used up the stream and sent part of a message, so the second try
    // gets a new body and a new connection.
    req.bodyStream = BytesBody(std::string("abcdef"));
    // With the length unknown the body goes chunked: the 6 bytes become one chunk of size 6,
    // followed by the last chunk.
    req.contentLength = -1;
    auto [c2, s2] = co_await mvtest::TcpPair();
    CO_ASSERT_TRUE(co_await WriteRequest(c2, req));
    c2->Close();
    auto wire = co_await ReadToEnd(s2);
    EXPECT_TRUE(wire.ends_with("\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n")) << wire;
  });
}

TEST(HttpWire, UnsafeRequestsAreRefused) {
  mvtest::Run([](Executor) -> awaitable<void> {
    auto [c, s] = co_await mvtest::TcpPair();
    auto req = Post(nullptr, false);
    // Written out as it is, this value would end its line and add a header of its own. The host
    // gets the same check below, and the method with a space is refused as early as Request::New.
    req.header.set("X-Evil", "a\r\nInjected: yes");
    auto w = co_await WriteRequest(c, req);
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, R"(net/http: invalid header field value for "X-Evil")");
    auto req2 = Post(nullptr, false);
    req2.host = "svc.test\r\nX: y";
    auto w2 = co_await WriteRequest(c, req2);
    CO_ASSERT_FALSE(w2);
    EXPECT_EQ(w2.error().message, "http: invalid Host header");
    EXPECT_FALSE(Request::New("GE T", "http://h.test/"));
  });
}

// What one scripted read came to. If the head fails, only `headerError` is set; otherwise `status`
// is set, with either `body` or `bodyError`. `doneCalls` counts the calls of the completion
// callback, and `complete` keeps the value it was last given.
struct Outcome {
  bool headerOk = false;
  std::string headerError;
  int status = 0;
  std::string body;
  std::string bodyError;
  int doneCalls = 0;
  bool complete = false;
};

// Feeds `wire` to a client reading one response to `method`, and reads the body whole.
Outcome ReadScripted(std::string wire, std::string method = "GET") {
  return mvtest::Run([wire, method](Executor ex) -> awaitable<Outcome> {
    auto [c, s] = co_await mvtest::TcpPair();
    ConnPtr server = s;
    // The peer writes from its own coroutine because some scripts are larger than a socket takes
    // with nobody reading, such as the 2 MiB header. Its close then marks the end for bodies
    // without a length and for messages cut short.
    Spawn(ex, [server, wire]() -> awaitable<void> {
      co_await server->Write(asio::buffer(wire));
      server->Close();
    });
    Outcome o;
    auto bc = std::make_shared<BufferedConn>(c);
    auto r = co_await ReadResponse(bc, method, [&o](bool complete) {
      ++o.doneCalls;
      o.complete = complete;
    });
    if (!r) {
      o.headerError = r.error().message;
      c->Close();
      co_return o;
    }
    o.headerOk = true;
    o.status = r->status;
    auto body = co_await r->body->ReadAll();
    if (body) o.body = *body;
    else o.bodyError = body.error().message;
    // The callback may already have run when the body reached its end. The tests expect a count of
    // 1, so this Close must not call it again.
    r->body->Close();
    c->Close();
    co_return o;
  });
}

TEST(HttpWire, ReadsResponses) {
  struct Case {
    const char* what;
    std::string wire;
    const char* method;
    int status;
    const char* body;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", 200, "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "GET", 200, "hello"},
      {"to the end of the connection", "HTTP/1.0 200 OK\r\n\r\nhello", "GET", 200, "hello"},
      {"interim response skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", "POST",
       204, ""},
      {"head has no body", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "HEAD", 200, ""},
      {"205 with empty body", "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n\r\n", "POST", 205, ""},
  };
  // The method matters to the reader: after HEAD, a Content-Length of 99 announces no bytes, and
  // the same wire read as a GET would be a body cut short. Responses without a body must still
  // report completion once.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto o = ReadScripted(tc.wire, tc.method);
    ASSERT_TRUE(o.headerOk) << o.headerError;
    EXPECT_EQ(o.status, tc.status);
    EXPECT_EQ(o.body, tc.body);
    EXPECT_EQ(o.bodyError, "");
    EXPECT_EQ(o.doneCalls, 1);
    EXPECT_TRUE(o.complete);
  }
}

TEST(HttpWire, MalformedResponsesGiveClearErrors) {
  struct Case {
    const char* what;
    std::string wire;
    const char* headerError;  // empty: the header reads, the body fails
    const char* bodyError;
  } cases[] = {
      {"nothing at all", "", "EOF", ""},
      {"bad status line", "HTTP/1.1 abc OK\r\n\r\n", "malformed HTTP server response: bad status", ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP server response: bad version", ""},
      {"header cut short", "HTTP/1.1 200 OK\r\nContent-Len", "unexpected EOF", ""},
      {"oversized header", "HTTP/1.1 200 OK\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "net/http: server response headers exceeded 1048576 bytes; aborted", ""},
      {"200 with the body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "",
       "unexpected EOF"},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "",
       "unexpected EOF"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", "",
       "malformed HTTP body: bad chunk"},
      {"field over 32 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(32 * 1024, 'a') + "\r\n\r\n",
       "net/http: server response header field exceeded 32768 bytes; aborted", ""},
      {"Content-Length past 63 bits", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "malformed HTTP server response: Content-Length too large", ""},
  };
  // Some cases sit just past a limit: a name of 1 byte with a value of 32768 makes a field of
  // 32769, and 9223372036854775808 is one more than a signed 64-bit integer holds. A connection
  // closed before any byte gives plain EOF, and one closed midway gives unexpected EOF.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto o = ReadScripted(tc.wire);
    if (*tc.headerError) {
      EXPECT_FALSE(o.headerOk);
      EXPECT_EQ(o.headerError, tc.headerError);
      // The callback belongs to the body, so it is not called when the head fails. When the body
      // fails it is called once, with false, which tells the owner that the message did not end
      // properly.
      EXPECT_EQ(o.doneCalls, 0);
    } else {
      ASSERT_TRUE(o.headerOk) << o.headerError;
      EXPECT_EQ(o.bodyError, tc.bodyError);
      EXPECT_EQ(o.doneCalls, 1);
      EXPECT_FALSE(o.complete);
    }
  }
}

// Heads past what Beast's containers hold, or past the limits, are errors of the read: an
// exception would end the process.
TEST(HttpWire, HostileResponsesGiveErrors) {
  for (const auto& tc : mvtest::HostileResponses()) {
    SCOPED_TRACE(tc.what);
    auto o = ReadScripted(tc.wire);
    // Some of these heads are sound and the fault lies in the body; there the read of the body
    // must fail and completion must not be reported.
    if (tc.bodyFails) {
      ASSERT_TRUE(o.headerOk) << o.headerError;
      EXPECT_NE(o.bodyError, "");
      EXPECT_FALSE(o.complete);
    } else {
      EXPECT_FALSE(o.headerOk);
      EXPECT_NE(o.headerError, "");
      EXPECT_EQ(o.doneCalls, 0);
    }
  }
  // A field of 32 KiB with its name is still read whole.
  const std::string value(32 * 1024 - 1, 'v');
  // The name is 1 byte and the value 32767, together exactly 32768, so this is the largest field
  // that passes.
  auto fits = ReadScripted("HTTP/1.1 200 OK\r\nX: " + value + "\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(fits.headerOk) << fits.headerError;
  EXPECT_EQ(fits.body, "ok");
}

TEST(HttpWire, BodyIsStreamedNotBuffered) {
  // The peer sends half of the body and waits: the reader gets that half at once.
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [c, s] = co_await mvtest::TcpPair();
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabcd";
    // The head promises 8 bytes and only 4 are sent, with the connection left open. A reader that
    // waited for the whole body would run into the 5 second deadline instead of returning "abcd".
    co_await s->Write(asio::buffer(head));
    auto bc = std::make_shared<BufferedConn>(c);
    auto r = co_await ReadResponse(bc, "GET");
    CO_ASSERT_TRUE(r);
    std::array<char, 16> buf;
    c->SetReadDeadline(DeadlineIn(std::chrono::seconds(5)));
    auto n = co_await r->body->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.data(), *n), "abcd");
    // The deadline of the Conn covers the body too.
    c->SetReadDeadline(DeadlineIn(std::chrono::milliseconds(20)));
    // The peer is still connected and silent, so only the deadline can end this read, and the
    // error has to be a timeout and not an end of file.
    auto late = co_await r->body->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().IsTimeout());
    (void)ex;
  });
}


// A large body read in large pieces comes in pieces larger than the 4 KiB read-ahead
// buffer, whole and in order, with a chunked body too; small reads stay small.
TEST(HttpWire, LargeBodyReadsGetLargePieces) {
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const std::string lengthWire =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string chunkedWire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t off = 0; off < body.size(); off += 100000) {
    const std::string piece = body.substr(off, 100000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunkedWire += size + piece + "\r\n";
  }
  chunkedWire += "0\r\n\r\n";
  struct Case {
    const char* what;
    const std::string& wire;
    std::size_t readSize;
    bool large;
  } cases[] = {{"content length", lengthWire, 32768, true},
               {"chunked", chunkedWire, 32768, true},
               {"small reads", lengthWire, 1000, false}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto [c, s] = co_await mvtest::TcpPair();
      ConnPtr server = s;
      const std::string wire = tc.wire;
      Spawn(ex, [server, wire]() -> awaitable<void> {
        co_await server->Write(asio::buffer(wire));
        server->Close();
      });
      auto bc = std::make_shared<BufferedConn>(c);
      auto r = co_await ReadResponse(bc, "GET");
      CO_ASSERT_TRUE(r);
      std::string got, buf(tc.readSize, '\0');
      std::size_t largest = 0;
      for (;;) {
        auto n = co_await r->body->Read(asio::buffer(buf));
        if (!n) {
          EXPECT_EQ(n.error().kind, ErrorKind::eof);
          break;
        }
        largest = std::max(largest, *n);
        got.append(buf.data(), *n);
      }
      EXPECT_TRUE(got == body) << got.size() << " bytes";
      if (tc.large) EXPECT_GT(largest, 4096u);
      else EXPECT_LE(largest, tc.readSize);
      r->body->Close();
      c->Close();
    });
  }
}

}  // namespace
}  // namespace mv::http
