// Who may ask the web UI for what. The UI listens on loopback, but every web page the user
// opens can send requests there, and any host name can be made to resolve to 127.0.0.1 (DNS
// rebinding). The path prefix is no secret to lean on alone: the service records it as the
// payment return address, and the system proxy settings hold it. So the UI answers only
// requests that name it by its own address, takes changes only from its own pages, and
// reads JSON bodies only when they say they are JSON.
#pragma once

#include "net/http_server.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

class RequestGuard {
 public:
  // `listenAddr`: the UI's listener, "127.0.0.1:PORT".
  explicit RequestGuard(std::string_view listenAddr);

  // 400 for a request without exactly one Host, 421 for one whose Host (or absolute target)
  // is not 127.0.0.1:PORT or localhost:PORT. Every answer says that it is not to be framed,
  // sniffed or named in the Referer of the requests its page makes.
  http::Handler OwnHostOnly(http::Handler h) const;
  // For a route that changes something: 403 when the request comes from another origin by
  // its Origin (without one, its Referer) or from another site by its Sec-Fetch-Site. A
  // browser sends Origin with every cross-origin POST and Sec-Fetch-Site with every request
  // to a loopback address, so a request with none of them is no web page's, and passes.
  http::Handler OwnPagesOnly(http::Handler h) const;
  // For a route that reads a JSON body: 415 unless the content type is application/json
  // (parameters allowed). A form or a text/plain body, which another site may post without
  // asking, never reaches the handler.
  static http::Handler JsonOnly(http::Handler h);

 private:
  // "127.0.0.1:PORT" and "localhost:PORT"; shared with the handlers made here.
  std::shared_ptr<const std::vector<std::string>> hosts_;
};

}  // namespace mv
