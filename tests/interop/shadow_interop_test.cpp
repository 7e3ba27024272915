// Our AEAD stream against ss-server of shadowsocks-libev: a target-address header and 1 MiB
// of random data go through ss-server to a local echo server and must come back unchanged.
#include "base/sync.hpp"
#include "net/tcp.hpp"
#include "proto/shadow_cipher.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Runs one round trip for each listed cipher. A child ss-server listens on one loopback port and a
// coroutine echo server on another; the test dials ss-server, wraps the connection in our cipher
// and sends the echo server's address, then the payload. ss-server decrypts, connects to that
// address and relays both ways, so the bytes read back have been through encryption and decryption
// on both sides. Writing and reading are separate tasks on one connection, and the child's log
// goes into the failure messages.
extern char** environ;

namespace mv {
namespace {

using namespace std::chrono_literals;

// The directory of PATH that holds `program`, or empty.
std::string FindInPath(const std::string& program) {
  // getenv gives null when PATH is unset, and a stream cannot be built from null, so empty text
  // stands in and the search finds nothing.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string file = dir + "/" + program;
    // Empty entries are skipped, so "/usr/bin::/bin" tries two directories; the first match wins.
    if (!dir.empty() && access(file.c_str(), X_OK) == 0) return file;
  }
  return {};
}

// A loopback port free at the time of asking (the system picks it).
std::uint16_t FreePort() {
  asio::io_context ctx;
  // The acceptor closes on return, which frees the port for ss-server to bind.
  asio::ip::tcp::acceptor a(ctx, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// ss-server as a child process, stopped by its PID when the test ends.
class SsServer {
 public:
  SsServer(const std::string& exe, std::uint16_t port, const std::string& password,
           const std::string& method)
      : log_(testing::TempDir() + "ss-server-" + std::to_string(port) + ".log") {
    std::vector<std::string> args = {exe, "-s", "127.0.0.1", "-p", std::to_string(port),
                                     "-k", password, "-m", method};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until posix_spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Order matters: descriptor 1 is opened on the log first, then 2 is made a copy of it. The
    // other way round, stderr would go to the test's own output.
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~SsServer() {
    // The check keeps kill from getting -1, which would signal every process it may reach. waitpid
    // then reaps the child before its log is removed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
  }
  SsServer(const SsServer&) = delete;
  SsServer& operator=(const SsServer&) = delete;

  bool started() const { return pid_ > 0; }
  bool Exited() {
    int status = 0;
    // WNOHANG polls without blocking. An ended child is reaped here, and pid_ becomes -1 so that
    // the destructor does not signal a PID the system may have reused.
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  std::string Log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// Echoes every connection's bytes back until the peer ends.
awaitable<void> EchoServer(std::shared_ptr<TcpListener> ln) {
  auto ex = co_await CurrentExecutor();
  for (;;) {
    auto c = co_await ln->Accept();
    // A failed accept ends the task; closing the listener is how the test stops it.
    if (!c) co_return;
    Spawn(ex, [conn = *c]() -> awaitable<void> {
      std::vector<char> buf(32768);
      for (;;) {
        auto r = co_await conn->Read(asio::buffer(buf));
        if (!r || !co_await conn->Write(asio::buffer(buf.data(), *r))) break;
      }
      conn->Close();
    });
  }
}

struct Method {
  const char* ssName;   // as ss-server names it
  const char* ourName;  // as PickCipher takes it
};

class ShadowInterop : public testing::TestWithParam<Method> {};

TEST_P(ShadowInterop, EchoThroughSsServer) {
  const Method m = GetParam();
  const std::string exe = FindInPath("ss-server");
  ASSERT_FALSE(exe.empty())
      << "ss-server is not installed: install shadowsocks-libev (scripts/setup-deps.sh)";
  const std::string password = "interop-" + std::string(m.ssName);
  const std::uint16_t port = FreePort();
  SsServer server(exe, port, password, m.ssName);
  ASSERT_TRUE(server.started()) << "cannot start " << exe;

  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    Spawn(ex, EchoServer(*ln));

    // ss-server is ready when its port accepts.
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    Result<std::shared_ptr<TcpConn>> tcp = Fail(Error::Other("not tried"));
    // Tries every 20 ms for up to 20 s, but gives up at once if the child exits, for example
    // because it refuses an option.
    for (auto until = DeadlineIn(20s); Clock::now() < until && !server.Exited();) {
      tcp = co_await DialTcp(addr);
      if (tcp) break;
      co_await Sleep(20ms);
    }
    if (!tcp) {
      ADD_FAILURE() << "ss-server did not accept on " << addr << ": " << tcp.error().message
                    << "\n" << server.Log();
      (*ln)->Close();
      co_return;
    }

    auto cipher = shadow::PickCipher(m.ourName, {}, password);
    CO_ASSERT_TRUE(cipher);
    auto conn = (*cipher)->StreamConn(*tcp);
    // No test waits forever on a peer that went quiet.
    conn->SetDeadline(DeadlineIn(60s));

    const std::uint16_t echoPort = (*ln)->port();
    // Type 1 means IPv4, then come four address bytes and the port, high byte first: port 8080
    // (0x1F90) gives 0x1F, 0x90.
    const char header[] = {1, 127, 0, 0, 1, static_cast<char>(echoPort >> 8),
                           static_cast<char>(echoPort & 0xff)};
    std::string data(1024 * 1024 + 4321, '\0');
    std::mt19937 rng(42);
    for (auto& c : data) c = static_cast<char>(rng());

    // Add comes before Spawn so that Wait cannot find the count at zero. Sending runs beside
    // reading because the echo would otherwise fill the buffers and block both directions.
    WaitGroup sending(ex);
    sending.Add();
    Spawn(ex, [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await conn->Write(asio::buffer(header, sizeof header)));
      // A Shadowsocks AEAD chunk holds at most 16383 payload bytes, so 16383 fits in one chunk and
      // 16384 needs two. Six rounds of these sizes carry 954036 of the 1052897 bytes, and the last
      // write is cut to 5391.
      const std::size_t sizes[] = {1, 700, 16383, 16384, 3, 50000, 9999, 65536};
      std::size_t off = 0;
      for (std::size_t i = 0; off < data.size(); ++i) {
        const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - off);
        auto w = co_await conn->Write(asio::buffer(data.data() + off, n));
        EXPECT_TRUE(w) << w.err->message;
        if (!w) break;
        off += n;
      }
      sending.Done();
    });

    std::string got;
    std::vector<char> buf(40000);
    // Small reads make one decrypted chunk span several calls, so bytes left over from a read must
    // be kept for the next.
    const std::size_t readSizes[] = {40000, 1, 123, 16384, 5000};
    for (std::size_t i = 0; got.size() < data.size(); ++i) {
      auto r = co_await conn->Read(asio::buffer(buf.data(), readSizes[i % std::size(readSizes)]));
      if (!r) {
        ADD_FAILURE() << "read after " << got.size() << " bytes: " << r.error().message << "\n"
                      << server.Log();
        break;
      }
      got.append(buf.data(), *r);
    }
    EXPECT_EQ(got.size(), data.size());
    // Compared as a bool so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(got == data) << "echoed bytes differ";
    // The sender uses this coroutine's locals by reference, so it must finish before they go.
    co_await sending.Wait();
    conn->Close();
    (*ln)->Close();
  });
}

std::string MethodName(const testing::TestParamInfo<Method>& info) {
  std::string name = info.param.ssName;
  for (auto& ch : name) {
    // Test names may not contain dashes: "aes-128-gcm" becomes "aes_128_gcm".
    if (ch == '-') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Methods, ShadowInterop,
                         testing::Values(Method{"aes-128-gcm", "aes-128-gcm"},
                                         Method{"aes-192-gcm", "AES-196-GCM"},
                                         Method{"aes-256-gcm", "AEAD_AES_256_GCM"},
                                         Method{"chacha20-ietf-poly1305",
                                                "chacha20-ietf-poly1305"}),
                         MethodName);

}  // namespace
}  // namespace mv
