// The meek session and the fronting round tripper against a real local TLS meek server
// built on the HTTP server.
#include "base/log.hpp"
#include "net/http_server.hpp"
#include "proto/meek_round_tripper.hpp"
#include "proto/meek_session.hpp"
#include "support/temp_dir.hpp"
#include "support/certs.hpp"
#include "support/env.hpp"
#include "support/hostile_http.hpp"
#include "support/run.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>

namespace mv::meek {
namespace {

using namespace std::chrono_literals;

struct Certs {
  mvtest::KeyPair ca = mvtest::MakeCa("Meek Test CA");
  mvtest::KeyPair leaf = mvtest::MakeLeaf(ca, {"127.0.0.1", "localhost"});
};

const Certs& TestCerts() {
  static Certs c;
  return c;
}

// One request as the server saw it.
struct Seen {
  std::string target;
  std::string host;
  std::string ctrl;  // "" when absent
  bool hasCtrl = false;
  std::string sessionId;
  std::string transferEncoding;
  std::int64_t contentLength = -1;
  std::string body;
  std::string peer;  // the client's address: one per TCP connection
  std::vector<std::string> fieldNames;
};

// A meek server: it answers the duplex polling protocol and lets a test force statuses
// and close markings.
struct MeekServer {
  std::vector<Seen> seen;
  std::deque<int> forced;           // statuses for the next requests, whatever their kind
  int closeUploads = 0;             // answer so many next uploads with "Connection: close"
  int closePolls = 0;               // ... and so many next polls
  std::string upstream;             // upload bodies, in order
  std::deque<std::string> downstream;  // what the next polls carry
  bool echo = false;                // send every upload back down
  bool holdUploads = false;         // uploads wait for their answer while this is set
  bool finished = false;
  Duration pollHold = 50ms;
  std::shared_ptr<TcpListener> listener;
  std::string sni;
  int noMarks = 0;

  std::string Url() const { return "https://" + listener->LocalAddr().address + "/meek/"; }
  int Count(std::string_view ctrl) const {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.hasCtrl ? s.ctrl == ctrl : ctrl == "upload";
    }));
  }

  awaitable<void> Handle(http::ResponseWriter& w, http::Request& r) {
    Seen s;
    s.target = r.target;
    s.host = r.host;
    if (auto it = r.header.find("X-Session-Ctrl"); it != r.header.end()) {
      s.hasCtrl = true;
      s.ctrl = std::string(it->value());
    }
    s.sessionId = std::string(r.header["X-Session-Id"]);
    s.transferEncoding = std::string(r.header["Transfer-Encoding"]);
    s.contentLength = r.contentLength;
    for (const auto& f : r.header) s.fieldNames.push_back(std::string(f.name_string()));
    auto body = co_await r.bodyStream->ReadAll();
    if (body) s.body = *body;
    s.peer = r.remoteAddr;
    seen.push_back(s);
    int& marks = !s.hasCtrl ? closeUploads : s.ctrl == "DUPLEX-RECV" ? closePolls : noMarks;
    if (marks > 0) {
      --marks;
      w.header().set("Connection", "close");
    }
    if (!forced.empty()) {
      int status = forced.front();
      forced.pop_front();
      w.WriteHeader(status);
      co_return;
    }
    if (finished) {
      w.WriteHeader(205);
      co_return;
    }
    if (s.ctrl == "FIN") {
      finished = true;
      co_return;
    }
    if (s.ctrl == "DUPLEX-RECV") {
      for (auto waited = Duration::zero(); downstream.empty() && waited < pollHold && !finished;
           waited += 5ms)
        co_await Sleep(5ms);
      std::string out;
      while (!downstream.empty()) {
        out += downstream.front();
        downstream.pop_front();
      }
      co_await w.Write(out);
      co_return;
    }
    if (!s.hasCtrl) {
      while (holdUploads) co_await Sleep(5ms);
      upstream += s.body;
      if (echo) downstream.push_back(s.body);
    }
  }
};

std::shared_ptr<MeekServer> StartMeekServer(const Executor& ex) {
  auto srv = std::make_shared<MeekServer>();
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  EXPECT_TRUE(l);
  srv->listener = *l;
  http::ServerOptions opt;
  auto ctx = NewTlsServerContext(TestCerts().leaf.certPem, TestCerts().leaf.keyPem);
  EXPECT_TRUE(ctx);
  // Record the server name the client sends.
  SSL_CTX_set_tlsext_servername_arg((*ctx)->native_handle(), srv.get());
  SSL_CTX_set_tlsext_servername_callback(
      (*ctx)->native_handle(), +[](SSL* ssl, int*, void* arg) -> int {
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
          static_cast<MeekServer*>(arg)->sni = name;
        return SSL_TLSEXT_ERR_OK;
      });
  opt.tls = *ctx;
  http::Handler h = [srv](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    co_await srv->Handle(w, r);
  };
  auto listener = srv->listener;
  Spawn(ex, [listener, h, opt]() -> awaitable<void> { co_await http::Serve(listener, h, opt); });
  return srv;
}

std::shared_ptr<SimpleSingleThreadTransport> TestTransport() {
  auto t = std::make_shared<SimpleSingleThreadTransport>();
  t->DialTLS = http::DefaultDialTls(TlsTrust::Roots(TestCerts().ca.certPem));
  return t;
}

MeekTimings Fast() { return {5, 1ms}; }

// The session's loops run in `owner`, which the test keeps until its end.
awaitable<Result<std::shared_ptr<pollSession>>> Open(std::shared_ptr<TaskGroup> owner,
                                                      std::shared_ptr<MeekServer> srv,
                                                      MeekTimings t = Fast()) {
  auto u = http::Url::Parse(srv->Url());
  EXPECT_TRUE(u);
  auto gen = std::make_shared<DomainFrontingPollRequestGenerator>(*u, "meek.hidden.test:7443");
  co_return co_await NewDuplexClientSession(std::move(owner), TestTransport(), TestTransport(), gen, t);
}

// Waits (briefly) until `cond` holds.
awaitable<bool> Eventually(std::function<bool()> cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) co_return true;
    co_await Sleep(5ms);
  }
  co_return cond();
}

awaitable<std::string> ReadN(std::shared_ptr<pollSession> s, std::size_t n) {
  std::string out;
  std::vector<char> buf(70000);
  s->SetReadDeadline(DeadlineIn(5s));
  while (out.size() < n) {
    auto r = co_await s->Read(asio::buffer(buf));
    if (!r) break;
    out.append(buf.data(), *r);
  }
  co_return out;
}

TEST(MeekSession, HandshakeAndRequestsCarryTheProtocolHeaders) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto srv = StartMeekServer(ex);
    srv->echo = true;
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    auto s = co_await Open(owner, srv);
    CO_ASSERT_TRUE(s);
    const auto& id = (*s)->sessionID();
    EXPECT_EQ(id.size(), 11u);
    EXPECT_EQ(id.find('='), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);

    CO_ASSERT_TRUE(co_await (*s)->Write(asio::buffer(std::string_view("hello"))));
    EXPECT_EQ(co_await ReadN(*s, 5), "hello");
    (*s)->Close();
    std::function<bool()> cond1 = [srv] { return srv->Count("FIN") == 1; };
    CO_ASSERT_TRUE(co_await Eventually(cond1));

    const auto& syn = srv->seen.front();
    EXPECT_EQ(syn.ctrl, "SYN-DUPLEX");
    EXPECT_EQ(syn.target, "/meek/");
    EXPECT_EQ(syn.host, "meek.hidden.test:7443");
    EXPECT_EQ(syn.transferEncoding, "chunked");
    EXPECT_EQ(syn.body, "");
    EXPECT_EQ(syn.fieldNames,
              (std::vector<std::string>{"Host", "Transfer-Encoding", "Connection", "X-Session-Id",
                                        "X-Session-Ctrl"}));
    for (const auto& r : srv->seen) {
      EXPECT_EQ(r.sessionId, id);
      if (!r.hasCtrl) {
        EXPECT_EQ(r.body, "hello");
        EXPECT_EQ(r.contentLength, 5);
        EXPECT_EQ(r.transferEncoding, "");
      } else {
        EXPECT_TRUE(r.ctrl == "SYN-DUPLEX" || r.ctrl == "DUPLEX-RECV" || r.ctrl == "FIN") << r.ctrl;
        EXPECT_EQ(r.transferEncoding, "chunked");
        EXPECT_EQ(r.body, "");
      }
    }
    EXPECT_EQ(srv->Count("upload"), 1);
    EXPECT_EQ(srv->Count("SYN-DUPLEX"), 1);
    srv->listener->Close();
  });
}

TEST(MeekSession, UploadsAreAtMost65536Bytes) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto srv = StartMeekServer(ex);
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    auto s = co_await Open(owner, srv);
    CO_ASSERT_TRUE(s);
    std::string one(65536, 'a');
    CO_ASSERT_TRUE(co_await (*s)->Write(asio::buffer(one)));
    std::function<bool()> cond2 = [srv] { return srv->Count("upload") == 1; };
    CO_ASSERT_TRUE(co_await Eventually(cond2));
    std::string two(65537, 'b');
    CO_ASSERT_TRUE(co_await (*s)->Write(asio::buffer(two)));
    std::function<bool()> cond3 = [srv] { return srv->Count("upload") == 3; };
    CO_ASSERT_TRUE(co_await Eventually(cond3));
    std::vector<std::size_t> sizes;
    for (const auto& r : srv->seen)
      if (!r.hasCtrl) sizes.push_back(r.body.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 1}));
    EXPECT_EQ(srv->upstream, one + two);
    // Closing sends one FIN and nothing more goes up.
    (*s)->Close();
    std::function<bool()> cond4 = [srv] { return srv->Count("FIN") == 1; };
    CO_ASSERT_TRUE(co_await Eventually(cond4));
    co_await Sleep(100ms);
    EXPECT_EQ(srv->Count("FIN"), 1);
    EXPECT_EQ(srv->Count("upload"), 3);
    srv->listener->Close();
  });
}

// Pieces written while an upload waits for its answer go up together in the next one, not
// one round trip each.
TEST(MeekSession, PiecesWrittenDuringAnUploadShareTheNext) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto srv = StartMeekServer(ex);
    srv->holdUploads = true;
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    auto s = co_await Open(owner, srv);
    CO_ASSERT_TRUE(s);
    CO_ASSERT_TRUE(co_await (*s)->Write(asio::buffer(std::string_view("first"))));
    std::function<bool()> first = [srv] { return srv->Count("upload") == 1; };
    CO_ASSERT_TRUE(co_await Eventually(first));
    for (std::string_view piece : {"b", "cc", "ddd"})
      CO_ASSERT_TRUE(co_await (*s)->Write(asio::buffer(piece)));
    srv->holdUploads = false;
    std::function<bool()> all = [srv] { return srv->upstream == "firstbccddd"; };
    CO_ASSERT_TRUE(co_await Eventually(all));
    std::vector<std::string> bodies;
    for (const auto& r : srv->seen)
      if (!r.hasCtrl) bodies.push_back(r.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "bccddd"}));
    (*s)->Close();
    srv->listener->Close();
  });
}

TEST(MeekSession, DownloadsStreamIntoThePipeAndEmptyPollsFollowAtOnce) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto srv = StartMeekServer(ex);
    srv->pollHold = Duration::zero();  // every poll comes back empty at once
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    auto s = co_await Open(owner, srv);
    CO_ASSERT_TRUE(s);
    std::function<bool()> cond5 = [srv] { return srv->Count("DUPLEX-RECV") >= 10; };
    CO_ASSERT_TRUE(co_await Eventually(cond5));
    std::string big(200 * 1024, 'd');
    srv->downstream.push_back(big);
    EXPECT_EQ(co_await ReadN(*s, big.size()), big);
    (*s)->Close();
    srv->listener->Close();
  });
}

TEST(MeekSession, HandshakeFailures) {
  struct Case {
    const char* what;
    std::vector<int> statuses;
    const char* error;
    int attempts;
  } cases[] = {
      {"205 ends at once", {205}, "write: connection reset by peer", 1},
      {"502 five times", {502, 502, 502, 502, 502}, "i/o timeout", 5},
      {"retried until 200", {503, 500, 200}, "", 3},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    mvtest::Run([&tc](Executor ex) -> awaitable<void> {
      LogCapture log;
      auto srv = StartMeekServer(ex);
      srv->forced.assign(tc.statuses.begin(), tc.statuses.end());
      auto started = Clock::now();
      MeekTimings timings{5, 20ms};
      auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
      auto s = co_await Open(owner, srv, timings);
      auto took = Clock::now() - started;
      EXPECT_EQ(srv->Count("SYN-DUPLEX"), tc.attempts);
      if (*tc.error) {
        CO_ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, tc.error);
        EXPECT_TRUE(log.Contains(std::string("fail to finish a SYN request: ") + tc.error));
        // One pause after every failed attempt but a 205.
        EXPECT_GE(took, (tc.attempts == 5 ? 5 : 0) * 20ms);
        co_await Sleep(50ms);
        EXPECT_EQ(srv->seen.size(), static_cast<std::size_t>(tc.attempts));
      } else {
        CO_ASSERT_TRUE(s);
        (*s)->Close();
      }
      EXPECT_FALSE(log.Contains("sendRecv error"));  // statuses are not logged
      srv->listener->Close();
    });
  }
}

TEST(MeekSession, TransportErrorsAreLoggedAndRetried) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    LogCapture log;
    // Nothing listens here: every attempt fails to connect.
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    auto url = "https://" + (*l)->LocalAddr().address + "/meek/";
    (*l)->Close();
    auto u = http::Url::Parse(url);
    CO_ASSERT_TRUE(u);
    auto gen = std::make_shared<DomainFrontingPollRequestGenerator>(*u, "");
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    auto s = co_await NewDuplexClientSession(owner, TestTransport(), TestTransport(), gen, Fast());
    CO_ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "i/o timeout");
    int errors = 0;
    for (const auto& line : log.lines()) errors += line.starts_with("sendRecv error: ");
    EXPECT_EQ(errors, 5);
  });
}

TEST(MeekSession, ServerDroppingTheSessionEndsIt) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    LogCapture log;
    auto srv = StartMeekServer(ex);
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    auto s = co_await Open(owner, srv);
    CO_ASSERT_TRUE(s);
    srv->finished = true;  // every later request is answered 205
    std::array<char, 16> buf;
    (*s)->SetReadDeadline(DeadlineIn(5s));
    auto r = co_await (*s)->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::eof);
    std::function<bool()> cond6 = [&log] {
      return log.Contains("duplexRecvLoop: error roundTrip: write: connection reset by peer");
    };
    EXPECT_TRUE(co_await Eventually(cond6));
    srv->listener->Close();
  });
}

TEST(MeekSession, CloseMarkingOpensANewConnectionNextTime) {
  for (bool uploads : {true, false}) {
    SCOPED_TRACE(uploads ? "upload" : "poll");
    mvtest::Run([uploads](Executor ex) -> awaitable<void> {
      LogCapture log;
      auto srv = StartMeekServer(ex);
      srv->echo = true;
      auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
      auto s = co_await Open(owner, srv);
      CO_ASSERT_TRUE(s);
      CO_ASSERT_TRUE(co_await (*s)->Write(asio::buffer(std::string_view("one"))));
      EXPECT_EQ(co_await ReadN(*s, 3), "one");
      (uploads ? srv->closeUploads : srv->closePolls) = 1;
      for (std::string_view word : {"two", "three", "four"}) {
        CO_ASSERT_TRUE(co_await (*s)->Write(asio::buffer(word)));
        EXPECT_EQ(co_await ReadN(*s, word.size()), word);
      }
      std::vector<std::string> peers;
      std::set<std::string> distinct;
      for (const auto& r : srv->seen) {
        if (uploads ? !r.hasCtrl : r.ctrl == "DUPLEX-RECV") {
          if (peers.empty() || peers.back() != r.peer) peers.push_back(r.peer);
          distinct.insert(r.peer);
        }
      }
      // One connection until the marked answer, a new one after it.
      EXPECT_EQ(peers.size(), 2u);
      EXPECT_EQ(distinct.size(), 2u);
      EXPECT_TRUE(log.Contains(uploads ? "duplexSendLoop: Transport received Close signal from server"
                                       : "duplexRecvLoop: Transport received Close signal from server"));
      (*s)->Close();
      srv->listener->Close();
    });
  }
}

TEST(MeekTransport, RejectsBadRequestsWithoutDialling) {
  mvtest::Run([](Executor) -> awaitable<void> {
    SimpleSingleThreadTransport t;
    bool dialled = false;
    t.Dial = [&dialled](std::string, std::string, TimePoint) -> awaitable<Result<ConnPtr>> {
      dialled = true;
      co_return Fail(ErrorKind::other, "no");
    };
    t.DialTLS = t.Dial;
    struct Case {
      const char* url;
      const char* error;
    } cases[] = {{"ftp://h.test/x", "unsupported protocol scheme ftp"},
                 {"http:///x", "http: no Host in request URL"}};
    for (const auto& c : cases) {
      auto req = http::Request::New("POST", c.url);
      CO_ASSERT_TRUE(req);
      auto r = co_await t.RoundTrip(*req);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_FALSE(dialled);
  });
}

// A hostile answer is an error of the round trip or of its body, never an exception, and
// the connection it came on is dropped.
TEST(MeekTransport, HostileResponsesAreErrors) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    for (const auto& tc : mvtest::HostileResponses()) {
      auto l = mvtest::StartScriptedServer(ex, tc.wire);
      auto t = std::make_shared<SimpleSingleThreadTransport>();
      auto req = http::Request::New("POST", "http://" + l->LocalAddr().address + "/");
      CO_ASSERT_TRUE(req);
      auto r = co_await t->RoundTrip(*req);
      if (r) {
        EXPECT_TRUE(tc.bodyFails) << tc.what;
        auto body = co_await r->body->ReadAll();
        EXPECT_FALSE(body) << tc.what;
      } else {
        EXPECT_FALSE(tc.bodyFails) << tc.what << ": " << r.error().message;
      }
      EXPECT_FALSE(t->holdsConnection()) << tc.what;
      l->Close();
    }
  });
}

// The system store is read from SSL_CERT_FILE, so the round tripper's own default trust
// can be pointed at the test CA. The file is each test's own: tests run as parallel
// processes, and one's tear-down must not remove the store another is about to read.
class MeekRoundTripperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path / "ca.pem").string();
    std::ofstream(path_) << TestCerts().ca.certPem;
    mvtest::SetEnv("SSL_CERT_FILE", path_);
  }
  void TearDown() override { mvtest::UnsetEnv("SSL_CERT_FILE"); }
  mvtest::TempDir dir_;
  std::string path_;
};

TEST_F(MeekRoundTripperTest, FrontsTlsAndReplacesTheHost) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    LogCapture log;
    auto srv = StartMeekServer(ex);
    auto port = srv->listener->LocalAddr().address.substr(std::string("127.0.0.1:").size());
    // The front names localhost; the request URL names a host that does not resolve.
    auto front = http::Url::Parse("https://localhost:" + port + "/");
    CO_ASSERT_TRUE(front);
    auto rt = NewMeekRoundTripper(*front, "ctrl.hidden.test");
    for (int i = 0; i < 2; ++i) {
      auto req = http::Request::New("POST", "https://ctrl.invalid/device/auth?x=1",
                                    std::make_shared<const std::string>("{}"));
      CO_ASSERT_TRUE(req);
      auto r = co_await rt->RoundTrip(*req);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(req->host, "ctrl.hidden.test");
      EXPECT_EQ(r->status, 200);
      CO_ASSERT_TRUE(co_await r->body->Drain());
    }
    CO_ASSERT_TRUE(srv->seen.size() == 2);
    EXPECT_EQ(srv->seen[0].target, "/device/auth?x=1");
    EXPECT_EQ(srv->seen[0].host, "ctrl.hidden.test");
    EXPECT_EQ(srv->seen[0].body, "{}");
    EXPECT_EQ(srv->seen[0].peer, srv->seen[1].peer);  // pooled
    EXPECT_EQ(srv->sni, "localhost");
    EXPECT_TRUE(log.Contains("meek::MeekRoundTripper::RoundTrip"));
    EXPECT_TRUE(log.Contains("MeekRoundTripper::RoundTrip https://ctrl.invalid/device/auth?x=1,ctrl.hidden.test"));
    srv->listener->Close();
  });
}

TEST_F(MeekRoundTripperTest, PlainHttpUrlsAreNotFronted) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    auto listener = *l;
    http::Handler h = [seen](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
      seen->push_back(r.host);
      co_await w.Write("plain");
    };
    Spawn(ex, [listener, h]() -> awaitable<void> { co_await http::Serve(listener, h); });
    auto front = http::Url::Parse("https://front.invalid/");
    CO_ASSERT_TRUE(front);
    auto rt = NewMeekRoundTripper(*front, "ctrl.hidden.test");
    auto req = http::Request::New("GET", "http://" + listener->LocalAddr().address + "/x");
    CO_ASSERT_TRUE(req);
    auto r = co_await rt->RoundTrip(*req);
    CO_ASSERT_TRUE(r);
    auto body = co_await r->body->ReadAll();
    CO_ASSERT_TRUE(body);
    EXPECT_EQ(*body, "plain");
    EXPECT_EQ(*seen, std::vector<std::string>{"ctrl.hidden.test"});
    listener->Close();
  });
}

TEST(MeekRoundTripper, FrontPortDefaultsTo443) {
  struct Case {
    const char* front;
    const char* addr;
  } cases[] = {{"https://cdn.example.com/", "cdn.example.com:443"},
               {"https://cdn.example.com:8443/", "cdn.example.com:8443"},
               {"https://[2001:db8::1]/", "[2001:db8::1]:443"}};
  for (const auto& c : cases) {
    auto u = http::Url::Parse(c.front);
    ASSERT_TRUE(u);
    EXPECT_EQ(FrontAddr(*u), c.addr);
  }
}

}  // namespace
}  // namespace mv::meek
