// Feeds arbitrary server bytes, cut into arbitrary pieces, to the client's response reader,
// reading each body to its end as a keep-alive client would before the next response: by
// Content-Length, chunked, or to the end of the connection. Each read must end with a
// response or an error; a body read whole must have the length its header named (none where
// no body may follow), and the connection may be reused only after a body that was read whole.
//
// The first input byte: bit 0 picks HEAD rather than GET; the rest is the size of the
// pieces the input arrives in. The other bytes are the server's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/http_wire.hpp"
#include "support/mem_conn.hpp"

namespace {

using namespace mv;
using mvtest::MemConn;

void Check(bool ok) {
  if (!ok) std::abort();
}

// More than a few answers only repeats what the first ones exercised.
constexpr int kMaxResponses = 8;

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

awaitable<void> One(std::shared_ptr<MemConn> conn, std::string method, bool& finished) {
  auto bc = std::make_shared<http::BufferedConn>(conn);
  for (int i = 0; i < kMaxResponses; ++i) {
    // -1: not told yet; then 0 or 1 for reusable.
    auto reusable = std::make_shared<int>(-1);
    auto r = co_await http::ReadResponse(bc, method, [reusable](bool ok) { *reusable = ok; });
    if (!r) break;
    auto body = co_await r->body->ReadAll();
    r->body->Close();
    Check(*reusable == (body ? 1 : 0));
    if (!body) break;
    // Content-Length of a HEAD, 1xx, 204 or 304 answer names the length of what a GET would
    // have had: no body follows it.
    if (method == "HEAD" || NoBodyStatus(r->status)) Check(body->empty());
    else Check(r->contentLength < 0 || body->size() == static_cast<std::size_t>(r->contentLength));
  }
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string method = (data[0] & 1) ? "HEAD" : "GET";
  const std::size_t piece = (data[0] >> 1) == 0 ? SIZE_MAX : (data[0] >> 1);
  asio::io_context ctx;
  auto conn = MemConn::Make(ctx.get_executor(),
                            std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  bool finished = false;
  RunBlocking(ctx, One(conn, method, finished));
  Check(finished);  // a reader that waits for more than it was given hangs
  return 0;
}
