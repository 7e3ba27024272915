// curl, a SOCKS5 client nobody here wrote, against our server.
#include "proto/socks5_server.hpp"
#include "proto/socks5_test_handlers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace mv {
namespace {

using namespace std::chrono_literals;

// A minimal HTTP/1.1 origin: answers every request with its body, or "hello" when it has
// none, and closes.
awaitable<void> ServeHttp(std::shared_ptr<TcpConn> c) {
  std::string in;
  std::array<char, 16384> buf;
  std::size_t headEnd = std::string::npos, bodyLen = 0;
  for (;;) {
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      headEnd += 4;
      auto at = in.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) bodyLen = std::stoul(in.substr(at + 16));
    }
    if (headEnd != std::string::npos && in.size() >= headEnd + bodyLen) break;
    auto n = co_await c->Read(asio::buffer(buf));
    if (!n) {
      c->Close();
      co_return;
    }
    in.append(buf.data(), *n);
  }
  std::string body = bodyLen ? in.substr(headEnd, bodyLen) : "hello";
  std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  co_await c->Write(asio::buffer(out));
  c->Close();
}

struct Servers {
  std::shared_ptr<TcpListener> origin, socks;
  std::shared_ptr<mvtest::ConnectHandler> handler;
};

awaitable<Servers> StartServers() {
  auto ex = co_await CurrentExecutor();
  auto origin = TcpListener::Listen(ex, "127.0.0.1:0");
  auto socks = TcpListener::Listen(ex, "127.0.0.1:0");
  if (!origin || !socks) throw std::runtime_error("listen failed");
  Spawn(ex, [ex, ln = *origin]() -> awaitable<void> {
    while (auto c = co_await ln->Accept()) Spawn(ex, ServeHttp(*c));
  });
  auto handler = std::make_shared<mvtest::ConnectHandler>(true);
  auto server = socks5::NewServer(ex, "", 10s, handler);
  Spawn(ex, [server, ln = *socks]() -> awaitable<void> { co_await server->Serve(ln); });
  co_return Servers{*origin, *socks, handler};
}

// curl's output (the body on success, its error text otherwise).
std::string Curl(const std::string& args) {
  std::string cmd = "curl -sS --max-time 30 " + args + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

class Socks5Curl : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is missing";
    loop_.Start();
    s_ = loop_.RunSync([] { return StartServers(); });
  }
  void TearDown() override {
    if (!s_.socks) return;
    loop_.RunSync([this]() -> awaitable<void> {
      s_.socks->Close();
      s_.origin->Close();
      co_return;
    });
    loop_.Stop();
  }
  std::string socks() const { return s_.socks->LocalAddr().String(); }
  std::string origin(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(s_.origin->port()) + "/";
  }
  std::vector<SocksRequest> requests() {
    return loop_.RunSync([this]() -> awaitable<std::vector<SocksRequest>> {
      co_return s_.handler->requests;
    });
  }

  Loop loop_;
  Servers s_;
};

TEST_F(Socks5Curl, FetchesThroughTheProxyByNameAndByAddress) {
  EXPECT_EQ(Curl("--socks5-hostname " + socks() + " " + origin("localhost")), "hello");
  EXPECT_EQ(Curl("--socks5 " + socks() + " " + origin("127.0.0.1")), "hello");
  const std::uint16_t port = s_.origin->port();
  EXPECT_EQ(requests(), (std::vector<SocksRequest>{{1, 3, "localhost", port},
                                                   {1, 1, "127.0.0.1", port}}));
}

TEST_F(Socks5Curl, UploadsAndDownloadsExactly) {
  std::mt19937 gen(7);
  std::string payload(300000, '\0');
  for (auto& c : payload) c = static_cast<char>(gen());
  auto file = std::filesystem::temp_directory_path() /
              ("socks5_curl_" + std::to_string(::getpid()) + ".bin");
  std::ofstream(file, std::ios::binary) << payload;
  auto out = Curl("--socks5-hostname " + socks() + " --data-binary @" + file.string() + " " +
                  origin("localhost"));
  std::filesystem::remove(file);
  EXPECT_EQ(out.size(), payload.size());
  EXPECT_TRUE(out == payload);
}

}  // namespace
}  // namespace mv
