/*
 * Checks what the client needs around its start and exit: decoding the JSON configuration, reading
 * the proxy domain list, parsing the command line and running the exit functions. The first three
 * are plain calls whose results are compared directly, many of them from tables of cases. The last
 * needs a running Loop, because exit functions are coroutines and two exits have to overlap.
 */
#include "app/mv_client.hpp"
#include "app/options.hpp"
#include "base/log.hpp"
#include "model/client_config.hpp"
#include "model/proxy_domains.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace mv {
namespace {

using namespace std::chrono_literals;

TEST(ClientConfig, MembersMatchWithoutRegardToCaseAndExtrasAreIgnored) {
  auto cfg = DecodeClientConfig(
      R"({"HTTPADDR":"127.0.0.1:1","socksaddr":"127.0.0.1:2","accountCtrlMeek":["https://a,b"],)"
      R"("trackingID":"UA-1","extra":{"x":1}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->HttpAddr, "127.0.0.1:1");
  EXPECT_EQ(cfg->SocksAddr, "127.0.0.1:2");
  // The comma belongs to the address, so the entry must stay one element and not be split.
  EXPECT_EQ(cfg->AccountCtrlMeek, std::vector<std::string>{"https://a,b"});
  EXPECT_EQ(cfg->TrackingID, "UA-1");
  EXPECT_TRUE(cfg->ProxyCtrlUrl.empty());  // absent: empty, no defaults in code
}

TEST(ClientConfig, MalformedOrMistypedIsAnError) {
  // In turn: cut-off JSON, an array at the top level, a number where a text belongs, and a text
  // where a list belongs.
  for (const char* bad : {"{", "[]", R"({"httpAddr": 5})", R"({"proxyCtrlMeek": "one"})"}) {
    EXPECT_FALSE(DecodeClientConfig(bad)) << bad;
  }
}

TEST(ProxyDomains, LineRules) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {" example.com\r\n", {"example.com"}},
      {"# comment\nfoo.org\n  # indented comment\n", {"foo.org"}},
      {"a.com\nb.com", {"a.com", "b.com"}},
      {"a.com\n\n   \r\nb.com\n", {"a.com", "b.com"}},  // blank lines name nothing
      {"a.com\na.com\n", {"a.com"}},
      {"中国.com\n", {"中国.com"}},
  };
  for (auto& tc : cases) {
    auto set = ParseProxyDomains(tc.text);
    // Sorted so that the comparison does not depend on the set's order; each expected list is
    // written in sorted order.
    std::vector<std::string> got(set.begin(), set.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.want) << tc.text;
  }
}

TEST(ProxyDomains, AnOverlongLineEndsTheReadingAndKeepsWhatCameBefore) {
  // The middle line has 40 characters against a limit of 32. Reading stops there instead of
  // skipping it, so b.com is lost although it is short enough.
  std::string text = "a.com\n" + std::string(40, 'x') + "\nb.com\n";
  auto set = ParseProxyDomains(text, 32);
  EXPECT_EQ(set, DomainSet{"a.com"});
}

TEST(Options, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    // Refused means that no options come back and the program should end with the given status: 0
    // for -help, 2 for a wrong argument.
    std::optional<bool> cmd;  // absent: refused
    int status;
  } cases[] = {
      {{}, false, 0},
      {{"-cmd"}, true, 0},
      {{"--cmd"}, true, 0},
      {{"-cmd=true"}, true, 0},
      {{"-cmd=false"}, false, 0},
      {{"-cmd=0"}, false, 0},
      {{"-cmd", "false"}, true, 0},  // a boolean option takes no separate value
      {{"--", "-cmd"}, false, 0},
      {{"-cmd=maybe"}, std::nullopt, 2},
      {{"-x"}, std::nullopt, 2},
      {{"---cmd"}, std::nullopt, 2},
      {{"-help"}, std::nullopt, 0},
  };
  for (auto& tc : cases) {
    auto p = parseOptions(tc.args, "moravel");
    std::string what = tc.args.empty() ? "(none)" : tc.args[0];
    // Has to stop the test on a mismatch, since the next branch dereferences p.options.
    ASSERT_EQ(p.options.has_value(), tc.cmd.has_value()) << what;
    if (tc.cmd) {
      EXPECT_EQ(p.options->cmd, *tc.cmd) << what;
    } else {
      EXPECT_EQ(p.exitStatus, tc.status) << what;
      // The usage text is expected for each refusal, -help included.
      EXPECT_NE(p.output.find("Usage of moravel:\n  -cmd\n    \tcommand line without launching gui\n"),
                std::string::npos)
          << p.output;
    }
  }
}

TEST(MvClient, ExitRunsEachExitFunctionOnceInOrderEvenWhenCalledTwice) {
  Loop loop;
  loop.Start();
  mvClient client(loop, clientOptions{true}, {});
  std::vector<std::string> ran;
  LogCapture cap;
  loop.RunSync([&]() -> awaitable<void> {
    co_await client.addExitFunc([&]() -> awaitable<void> {
      ran.push_back("tray quit");
      // Suspends the first exit in the middle of its work, so the second call meets a list that is
      // only partly run.
      co_await Sleep(5ms);  // the second exit runs meanwhile
      co_return;
    });
    co_await client.addExitFunc([&]() -> awaitable<void> {
      ran.push_back("unset pac");
      co_return;
    });
    co_await client.addExitFunc([&]() -> awaitable<void> {
      ran.push_back("failing");
      // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
      // exception then arises when the function is awaited, not when it is called.
      throw std::runtime_error("boom");
      co_return;
    });
    co_await client.addExitFunc([&]() -> awaitable<void> {
      ran.push_back("after failure");
      co_return;
    });
    WaitGroup both(co_await CurrentExecutor());
    // Both are counted before either task is spawned, so Wait cannot return early. It must outlast
    // both tasks, which refer to this local.
    both.Add(2);
    Spawn(co_await CurrentExecutor(), [&]() -> awaitable<void> {
      co_await client.exit(Error::Other("exit from systray"));
      both.Done();
    });
    Spawn(co_await CurrentExecutor(), [&]() -> awaitable<void> {
      co_await client.exit(std::nullopt);
      both.Done();
    });
    co_await both.Wait();
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"tray quit", "unset pac", "failing", "after failure"}));
  auto lines = cap.lines();
  // Four lines, not eight: the second exit calls nothing again, and the failing function does not
  // stop the one after it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "calling exit func"), 4);
  // Each exit call still logs its own reason, and a missing error prints as <nil>.
  EXPECT_TRUE(cap.Contains("exit with error: exit from systray"));
  EXPECT_TRUE(cap.Contains("exit with error: <nil>"));
  loop.Stop();
}

}  // namespace
}  // namespace mv
