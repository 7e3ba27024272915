/*
 * Puts a single handler under kUpdateFilesPath that turns the rest of the URL path into a disk
 * path through UpdateOffer::PathOf and streams that file in pieces of up to 64 KiB. The requested
 * name is compared with the offered names and not joined to a directory.
 */
#include "refservice/update_files.hpp"

#include "base/log.hpp"
#include "refservice/http_replies.hpp"

#include <boost/beast/http/field.hpp>

#include <fstream>
#include <vector>

namespace mv::refsvc {
namespace {

using http::Request;
using http::ResponseWriter;
using boost::beast::http::field;

awaitable<void> Download(CorePtr core, ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set(field::allow, "GET, HEAD");
    co_await http::ErrorReply(w, "method not allowed", 405);
    co_return;
  }
  // Counts on the router passing only paths that start with the prefix: substr throws on a shorter
  // one.
  std::string name = r.url.path.substr(kUpdateFilesPath.size());
  std::string path = core->update ? core->update->PathOf(name) : std::string();
  // Opened at its end, so that tellg below gives the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (path.empty() || !in) {
    // As a web server's error page would come: HTML, which is no build and no patch.
    w.header().set(field::content_type, "text/html; charset=utf-8");
    w.WriteHeader(404);
    (void)co_await w.Write("<html><head><title>404 Not Found</title></head>"
                           "<body><h1>Not Found</h1></body></html>\n");
    co_return;
  }
  const auto size = static_cast<std::int64_t>(in.tellg());
  in.seekg(0);
  w.header().set(field::content_type, "application/octet-stream");
  w.header().set(field::content_length, std::to_string(size));
  Log("[update] %s %s (%d bytes) to %s", r.method, name, size, r.remoteAddr);
  if (r.method == "HEAD") co_return;
  std::vector<char> buf(1 << 16);
  // Never sends more than the announced length, even if the file grows meanwhile: 150000 bytes go
  // out as 65536, 65536 and 18928.
  for (std::int64_t left = size; left > 0;) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, buf.size())));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;  // the file shrank; the short body tells the client
    const asio::const_buffer piece(buf.data(), n);
    if (auto wr = co_await w.Write(piece); !wr) co_return;
    left -= static_cast<std::int64_t>(n);
  }
}

}  // namespace

void AddUpdateFileRoutes(http::Router& router, CorePtr core) {
  // Download takes core by value, so its coroutine frame holds its own reference across every
  // suspension.
  router.Handle(std::string(kUpdateFilesPath), [core](ResponseWriter& w, Request& r) {
    return Download(core, w, r);
  });
}

}  // namespace mv::refsvc
