// Serves the files of an archive directory over HTTP: content type by extension, conditional
// requests, single byte ranges, and the (empty) listing of a directory.
#pragma once

#include "net/http_server.hpp"
#include "webui/web_ui_client.hpp"

#include <string>
#include <string_view>

namespace mv {

// The handler of the subtree route `route` ("/<prefix>/static/"): the request path with
// `route` taken off names the file that `open` opens. A path with a ".." element is refused
// (400), so nothing outside the directory can be reached.
http::Handler ServeArchiveDir(std::string route, ArchiveOpener open);

// The content type of a file name by its extension; application/octet-stream when unknown.
std::string_view ContentTypeOf(std::string_view name);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") and back (nullopt when malformed).
std::string HttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace mv
