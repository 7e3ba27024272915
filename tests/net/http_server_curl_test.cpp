// The server against curl, a real client.
#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "support/child.hpp"

#include <gtest/gtest.h>

namespace mv::http {
namespace {

TEST(HttpServer, ServesCurl) {
  // A real client: keep-alive across two URLs, and an upload that asks for 100 Continue.
  Loop loop;
  loop.Start();
  auto l = loop.RunSync([&loop]() -> awaitable<std::shared_ptr<TcpListener>> {
    Router router;
    router.Handle("/a", [](ResponseWriter& w, Request&) -> awaitable<void> { co_await w.Write("A"); });
    router.Handle("/up", [](ResponseWriter& w, Request& r) -> awaitable<void> {
      auto body = co_await r.bodyStream->ReadAll();
      std::string out = "error";
      if (body) out = std::to_string(body->size());
      co_await w.Write(out);
    });
    auto l = TcpListener::Listen(loop.executor(), "127.0.0.1:0");
    EXPECT_TRUE(l);
    auto listener = *l;
    Spawn(loop.executor(), [listener, h = router.AsHandler()]() -> awaitable<void> {
      co_await Serve(listener, h, {});
    });
    co_return listener;
  });
  auto base = "http://" + l->LocalAddr().address;
  mvtest::Child curl({"/usr/bin/curl", "-sS", base + "/a", "-w", "|%{num_connects}\n", base + "/a", "-w",
                      "|%{num_connects}\n"});
  EXPECT_EQ(curl.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(curl.output(), "A|1\nA|0\n");
  mvtest::Child upload({"/usr/bin/curl", "-sS", "-H", "Expect: 100-continue", "--data-binary",
                        std::string(5000, 'z'), base + "/up"});
  EXPECT_EQ(upload.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(upload.output(), "5000");
  loop.RunSync([l]() -> awaitable<void> {
    l->Close();
    co_return;
  });
  loop.Stop();
}

}  // namespace
}  // namespace mv::http
