/*
 * Opens meek sessions through ConnectProxy and connectMeek against an HTTPS server on loopback
 * that stands in for the front. The server's handler and the test share one Seen record: the
 * handler stores uploads under their session id and hands them back on a later poll, and the test
 * reads the recorded hosts and control headers once the client is done. The remaining tests expect
 * a connect to fail and check that it fails for the right reason, or before a request reaches the
 * server.
 */
#include "net/http_server.hpp"
#include "proto/proxy_connect.hpp"
#include "proto/proxy_meek.hpp"
#include "support/certs.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

// The leaf is signed by `ca`, and members are initialized in the order they are declared, so `ca`
// has to stay first.
struct MeekCerts {
  mvtest::KeyPair ca = mvtest::MakeCa("Front CA");
  mvtest::KeyPair leaf = mvtest::MakeLeaf(ca, {"127.0.0.1"});
};

// Made on the first call and then kept, so the server's leaf and the root the client is given
// belong to the same CA in each test.
const MeekCerts& Certs() {
  static const MeekCerts c;
  return c;
}

// A meek server that echoes every upload on a later poll; it notes the Host and control
// header of every request.
struct EchoMeek {
  struct Seen {
    std::vector<std::string> hosts;
    std::vector<std::string> ctrl;
    std::map<std::string, std::string> pending;  // session -> bytes to send down
  };
  std::shared_ptr<TcpListener> ln;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  static EchoMeek Start(const Executor& ex) {
    // Port 0 lets the system pick a free port; front() reads the real one back from the listener.
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    EXPECT_TRUE(ln);
    EchoMeek m{*ln};
    http::ServerOptions opt;
    auto ctx = NewTlsServerContext(Certs().leaf.certPem, Certs().leaf.keyPem);
    EXPECT_TRUE(ctx);
    opt.tls = *ctx;
    // Captures the shared record rather than `m`, which Start returns to its caller while the
    // server task goes on.
    http::Handler h = [seen = m.seen](http::ResponseWriter& w, http::Request& r) {
      return Handle(seen, w, r);
    };
    Spawn(ex, [ln = m.ln, h, opt]() -> awaitable<void> { co_await http::Serve(ln, h, opt); });
    return m;
  }

  // Takes `seen` by value: the coroutine's frame then holds the record across each suspension.
  static awaitable<void> Handle(std::shared_ptr<Seen> seen, http::ResponseWriter& w,
                                http::Request& r) {
    const std::string id(r.header["X-Session-Id"]);
    const std::string ctrl(r.header["X-Session-Ctrl"]);
    seen->hosts.push_back(r.HostHeader());
    seen->ctrl.push_back(ctrl);
    auto body = co_await r.bodyStream->ReadAll();
    // A request without a control header is an upload. Appending keeps the order when several
    // uploads come before the next poll.
    if (ctrl.empty() && body) seen->pending[id] += *body;
    if (ctrl == "DUPLEX-RECV") {
      // An empty poll waits once and is then answered with what has come meanwhile, perhaps
      // nothing, because `pending` is looked up again after the sleep.
      if (seen->pending[id].empty()) co_await Sleep(20ms);
      std::string down = std::move(seen->pending[id]);
      // A moved-from string may still hold bytes, so it is emptied explicitly. This happens before
      // the write suspends; clearing afterwards could drop an upload that came during the write.
      seen->pending[id].clear();
      co_await w.Write(down);
    }
  }

  std::string front() const { return "https://" + ln->LocalAddr().address + "/meek"; }
};

ProxyInfo Meek(const std::string& front, const std::string& host) {
  ProxyInfo p;
  p.Type = "meek";
  // The host goes in Addr and the URL to dial in Arg, so the two can differ and a test can tell
  // which one ended up in the Host header.
  p.Addr = host;
  p.Arg = EncodeJson(ProxyMeekArg{front});
  return p;
}

TEST(ConnectMeek, ASessionThroughTheFrontCarriesBytesBothWays) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto server = EchoMeek::Start(ex);
    const ProxyExtraArg extra{nullptr, Certs().ca.certPem};
    const auto info = Meek(server.front(), "meek.moravel.test");
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    auto conn = co_await ConnectProxy(owner, 1s, info, extra);
    CO_ASSERT_TRUE(conn);
    CO_ASSERT_TRUE(co_await (*conn)->Write(asio::buffer("hello", 5)));
    // The buffer has exactly the length of the upload and ReadFull fills it, however the polls
    // split the bytes.
    std::string got(5, '\0');
    CO_ASSERT_TRUE(co_await ReadFull(**conn, asio::buffer(got)));
    EXPECT_EQ(got, "hello");
    (*conn)->Close();
    CO_ASSERT_FALSE(server.seen->ctrl.empty());
    // The session has to be opened before any upload or poll, so this must be the very first
    // request recorded.
    EXPECT_EQ(server.seen->ctrl[0], "SYN-DUPLEX");
    // Covers the later polls and uploads too: a single request that named the front's own address
    // would fail here.
    for (const auto& h : server.seen->hosts) EXPECT_EQ(h, "meek.moravel.test");
    server.ln->Close();
  });
}

TEST(ConnectMeek, FailuresBeforeAnySession) {
  struct Case {
    const char* what;
    std::string arg;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"arguments that are no JSON", "{", ""},
      {"a front that is no URL", R"({"Front":"::x"})", "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    // No server is started, so the failure has to come from the argument itself.
    mvtest::Run([&c](Executor) -> awaitable<void> {
      ProxyInfo p;
      p.Type = "meek";
      p.Addr = "meek.moravel.test";
      p.Arg = c.arg;
      const ProxyExtraArg extra{nullptr, Certs().ca.certPem};
      auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
      auto conn = co_await ConnectProxy(owner, 1s, p, extra);
      CO_ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().message.find(c.error), std::string::npos) << c.what;
    });
  }
}

TEST(ConnectMeek, AFrontWithAnUntrustedCertificateGetsNoSession) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto server = EchoMeek::Start(ex);
    // This CA did not sign the server's leaf, so the client has to give up during the TLS
    // handshake.
    const auto other = mvtest::MakeCa("Other CA");
    const ProxyExtraArg extra{nullptr, other.certPem};
    const auto info = Meek(server.front(), "meek.moravel.test");
    MeekDialSettings settings;
    // Two attempts with a short pause let the retries run out quickly; connectMeek is called
    // directly because it accepts these settings.
    settings.session.attempts = 2;
    settings.session.retryPause = 1ms;
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    auto conn = co_await connectMeek(owner, 1s, info, extra, settings);
    CO_ASSERT_FALSE(conn);
    EXPECT_TRUE(server.seen->hosts.empty());  // no request reached the server
    server.ln->Close();
  });
}

// "Meek" and "SHADOWSOCKS" differ from known types only in case. The whole message is compared, so
// an error from dialing the address would not pass for a refused type.
TEST(ConnectProxy, TypesAreSpelledExactly) {
  for (const char* type : {"Meek", "SHADOWSOCKS", "", "socks5"}) {
    mvtest::Run([type](Executor) -> awaitable<void> {
      ProxyInfo p;
      p.Type = type;
      p.Addr = "127.0.0.1:1";
      const ProxyExtraArg extra;
      auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
      auto conn = co_await ConnectProxy(owner, 1s, p, extra);
      CO_ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message, "Unsupported proxy type") << type;
    });
  }
}

}  // namespace
}  // namespace mv
