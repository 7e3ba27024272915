// The archive's static files as the web UI serves them, over real HTTP.
#include "support/run.hpp"
#include "webui/fake_client.hpp"
#include "webui/static_files.hpp"

#include <gtest/gtest.h>

namespace mv {
namespace {

using mvtest::FakeClient;
using mvtest::Fetch;

// Serves `client`'s "web/static" under "/p/static/" and its "data" under "/p/data/".
template <class F>
void WithFiles(FakeClient& client, F body) {
  // Two archive directories are mounted on one router, and `body` receives the root URL without a
  // path, so that it can reach both mounts.
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    http::Router mux;
    mux.Handle("/p/static/", ServeArchiveDir("/p/static/", client.SubDir("web/static")));
    mux.Handle("/p/data/", ServeArchiveDir("/p/data/", client.SubDir("data")));
    // Port 0 lets the system pick a free port; the real one is read back from `LocalAddr()` below.
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    auto listener = *l;
    TaskGroup tasks(ex);
    // Serving runs as a task of its own, because `body` has to make its requests while the server
    // is accepting.
    tasks.Spawn([listener, mux]() -> awaitable<void> { co_await http::Serve(listener, mux.AsHandler()); });
    co_await body("http://" + listener->LocalAddr().address, http::Transport::Make());
    // The listener is closed first and the serving task is then awaited, so that it has ended
    // before this coroutine's locals go out of scope.
    listener->Close();
    co_await tasks.CancelAndWait();
  });
}

TEST(StaticFiles, ContentTypeFollowsTheExtension) {
  // `logo.PNG` shows that the case of the extension does not matter. `no-extension` holds plain
  // text and is still expected as `application/octet-stream`, so the type comes from the name and
  // not from the content.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"sb/dist/css/sb-admin-2.min.css", "text/css; charset=utf-8"},
      {"js/common.js", "text/javascript; charset=utf-8"},
      {"fonts/f.woff", "font/woff"},
      {"fonts/f.woff2", "font/woff2"},
      {"fonts/f.ttf", "font/ttf"},
      {"fonts/f.eot", "application/vnd.ms-fontobject"},
      {"fonts/f.svg", "image/svg+xml"},
      {"fonts/FontAwesome.otf", "font/otf"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"logo.PNG", "image/png"},
      {"no-extension", "application/octet-stream"},
  };
  FakeClient client;
  // Files are stored under `web/static/` but requested under `/p/static/`, so a body only matches
  // if the URL prefix is replaced by the directory. The body repeats the file's name, which shows
  // that the right file was served.
  for (const auto& c : cases) client.files[std::string("web/static/") + c.name] = std::string("content of ") + c.name;
  client.files["data/domains.txt"] = "example.com\n";
  WithFiles(client, [&](std::string root, auto t) -> awaitable<void> {
    for (const auto& c : cases) {
      auto f = co_await Fetch(t, "GET", root + "/p/static/" + c.name);
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, 200) << c.name;
      EXPECT_EQ(f->field("Content-Type"), c.type) << c.name;
      EXPECT_EQ(f->body, std::string("content of ") + c.name);
    }
    auto list = co_await Fetch(t, "GET", root + "/p/data/domains.txt");
    CO_ASSERT_TRUE(list);
    EXPECT_EQ(list->body, "example.com\n");
    EXPECT_EQ(list->field("Content-Type"), "text/plain; charset=utf-8");
  });
}

TEST(StaticFiles, ConditionalAndRangeRequests) {
  FakeClient client;
  client.files["web/static/js/ten.js"] = "0123456789";
  WithFiles(client, [&](std::string root, auto t) -> awaitable<void> {
    const std::string url = root + "/p/static/js/ten.js";
    auto plain = co_await Fetch(t, "GET", url);
    CO_ASSERT_TRUE(plain);
    // The validators come from a plain response, so the table depends on no particular ETag
    // format.
    const std::string etag = plain->field("ETag"), modified = plain->field("Last-Modified");
    EXPECT_EQ(modified, HttpDate(client.modTime));
    EXPECT_FALSE(etag.empty());
    // HTTP dates count whole seconds, so one second is the smallest step that makes the file newer
    // than the client's copy.
    const std::string before = HttpDate(client.modTime - std::chrono::seconds(1));
    struct Case {
      std::vector<std::pair<std::string, std::string>> fields;
      int status;
      // `*` means that the body is not compared, as for the 416 replies.
      std::string body;
      // Range ends are inclusive and the file has 10 bytes: `2-5` gives the four bytes `2345`,
      // `-3` gives the last three as `7-9/10`, and `8-100` is cut to `8-9/10`. A start of 10 lies
      // just past the last byte and gives 416. Replies that are not ranges have no such field, so
      // the string is empty.
      std::string contentRange;
    } cases[] = {
        {{{"If-Modified-Since", modified}}, 304, "", ""},
        {{{"If-Modified-Since", before}}, 200, "0123456789", ""},
        {{{"If-None-Match", etag}}, 304, "", ""},
        {{{"If-None-Match", "\"other\", " + etag}}, 304, "", ""},
        // If-None-Match decides when both are there.
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200, "0123456789", ""},
        {{{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
        {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {{{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
        {{{"Range", "bytes=10-"}}, 416, "*", "bytes */10"},
        {{{"Range", "bytes=5-2"}}, 416, "*", "bytes */10"},
        {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},  // several: the whole file
        {{{"Range", "bytes=2-5"}, {"If-Range", etag}}, 206, "2345", "bytes 2-5/10"},
        {{{"Range", "bytes=2-5"}, {"If-Range", "\"old\""}}, 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
      auto f = co_await Fetch(t, "GET", url, c.fields);
      CO_ASSERT_TRUE(f);
      // The label uses the first field only, so the If-Range cases also read as `Range:
      // bytes=2-5`.
      std::string what = c.fields[0].first + ": " + c.fields[0].second;
      EXPECT_EQ(f->status, c.status) << what;
      if (c.body != "*") {
        EXPECT_EQ(f->body, c.body) << what;
      }
      EXPECT_EQ(f->field("Content-Range"), c.contentRange) << what;
    }
  });
}

TEST(StaticFiles, DirectoriesListEmptyMissingFilesAndTraversalAreRefused) {
  FakeClient client;
  client.files["web/static/js/common.js"] = "x";
  // Both secrets lie outside the served directories, where climbing paths would land. One `..`
  // from `web/static` reaches `web/config.json`. The path with three encoded ones goes from
  // `web/static/js` through `web/static` and `web` up to the top-level `config.json`.
  client.files["web/config.json"] = "secret";
  client.files["config.json"] = "secret";
  WithFiles(client, [&](std::string root, auto t) -> awaitable<void> {
    struct Case {
      std::string path;
      int status;
    } cases[] = {
        {"/p/static/", 200},
        {"/p/static/js/", 200},
        {"/p/static/js/missing.js", 404},
        {"/p/static/js", 404},  // a directory's name without the slash names no file
        {"/p/static/../config.json", 400},
        {"/p/static/%2e%2e/config.json", 400},
        {"/p/static/js/%2E%2E/%2e%2e/%2e%2e/config.json", 400},
        {"/p/data/..", 400},
    };
    for (const auto& c : cases) {
      auto f = co_await Fetch(t, "GET", root + c.path);
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, c.status) << c.path;
      // Checked for refusals too, so an error reply must not carry the file's content either.
      EXPECT_EQ(f->body.find("secret"), std::string::npos) << c.path;
      // The only 200 cases are the two paths that end in a slash, and they must answer with an
      // HTML listing.
      if (c.status == 200) {
        EXPECT_EQ(f->field("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(f->body.find("<pre>"), std::string::npos);
      }
    }
  });
}

}  // namespace
}  // namespace mv
