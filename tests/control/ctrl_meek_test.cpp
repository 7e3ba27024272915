// A control operation through a real fronting round tripper to a local TLS front.
#include "control/operations.hpp"
#include "net/http_server.hpp"
#include "proto/meek_round_tripper.hpp"
#include "support/certs.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace mv {
namespace {

// The handler fills this on the server side and the test reads it after Run has returned. It is
// held by shared_ptr because the handler, the coroutine and the test body all refer to the same
// record.
struct Seen {
  std::string method, target, host, contentType, body;
};

// The service behind the front: notes the request and answers the credit left.
awaitable<void> AnswerExpiration(std::shared_ptr<Seen> seen, http::ResponseWriter& w,
                                 http::Request& r) {
  seen->method = r.method;
  seen->target = r.target;
  seen->host = r.HostHeader();
  seen->contentType = std::string(r.header["Content-Type"]);
  auto body = co_await r.bodyStream->ReadAll();
  // A failed read is noted as an empty body, so it shows up as a mismatch in the final body check.
  seen->body = body.value_or("");
  co_await w.Write("86400");
}

TEST(CtrlThroughFront, ExpirationReachesTheServiceBehindTheFront) {
  const auto ca = mvtest::MakeCa("Front CA");
  const auto leaf = mvtest::MakeLeaf(ca, {"127.0.0.1"});
  auto seen = std::make_shared<Seen>();
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    http::ServerOptions opt;
    auto ctx = NewTlsServerContext(leaf.certPem, leaf.keyPem);
    CO_ASSERT_TRUE(ctx);
    opt.tls = *ctx;
    http::Handler h = [seen](http::ResponseWriter& w, http::Request& r) {
      return AnswerExpiration(seen, w, r);
    };
    auto listener = *ln;
    // The lambda copies the listener, handler and options, so serving does not lean on this
    // coroutine's locals.
    Spawn(ex, [listener, h, opt]() -> awaitable<void> { co_await http::Serve(listener, h, opt); });

    // Listening on port 0 lets the system pick a free port, so the front's URL has to come from
    // the listener.
    auto front = http::Url::Parse("https://" + listener->LocalAddr().address);
    CO_ASSERT_TRUE(front);
    auto base = http::Url::Parse("https://api.moravel.test/?v=2");
    CO_ASSERT_TRUE(base);
    // A first front that cannot be reached, then the working one.
    auto deadFront = http::Url::Parse("https://127.0.0.1:1");
    CO_ASSERT_TRUE(deadFront);
    RoundTripperList rts;
    rts.push_back(std::make_shared<meek::MeekRoundTripper>(*deadFront, "api.moravel.test",
                                                     TlsTrust::Roots(ca.certPem)));
    rts.push_back(std::make_shared<meek::MeekRoundTripper>(*front, "api.moravel.test",
                                                     TlsTrust::Roots(ca.certPem)));
    const Cookie cookie{"device_c", "v1"};
    auto left = co_await ctrl::Expiration(*base, rts, cookie);
    CO_ASSERT_TRUE(left);
    EXPECT_EQ(*left, 86400);
    listener->Close();
  });
  EXPECT_EQ(seen->method, "POST");
  // The base path "/" gives way to the operation's path while the query "v=2" stays.
  EXPECT_EQ(seen->target, "/expiration?v=2");
  EXPECT_EQ(seen->host, "api.moravel.test");
  EXPECT_EQ(seen->contentType, "application/json");
  EXPECT_EQ(seen->body, R"({"Type":"device_c","Value":"v1"})");
}

}  // namespace
}  // namespace mv
