#include "control/ctrl_round_trip.hpp"

#include "base/log.hpp"
#include "model/error_status.hpp"

#include <memory>

namespace mv {

std::string CtrlUrl(const http::Url& base, std::string_view path) {
  http::Url u = base;
  u.path = path;
  u.rawPath.clear();
  return u.String();
}

awaitable<Result<http::Response>> ctrlRoundTrip(RoundTripperList rts, std::string url,
                                                std::string method, StringMap headers,
                                                std::string body, Duration limit) {
  const auto bytes = std::make_shared<const std::string>(std::move(body));
  for (const auto& rt : rts) {
    auto req = http::Request::New(method, url, bytes);
    if (!req) co_return Fail(req.error());
    for (const auto& [name, value] : headers) req->header.set(name, value);
    req->deadline = DeadlineIn(limit);
    auto resp = co_await rt->RoundTrip(*req);
    if (!resp) {
      Log("ctrl::RoundTrip roundtrip error: %s", resp.error());
      continue;
    }
    if (resp->status == 200) {
      // The body is read here, under the same deadline, so that a front that drips it is
      // given up like one that drips its head.
      auto text = co_await resp->body->ReadAll();
      resp->body->Close();
      if (!text) {
        Log("ctrl::RoundTrip roundtrip error: %s", text.error());
        continue;
      }
      resp->body = http::BytesBody(std::move(*text));
      co_return std::move(*resp);
    }
    resp->body->Close();
    if (resp->status <= 500) co_return Fail(ErrorStatus{resp->status}.AsError());
    Log("ctrl::RoundTrip status code: %d", resp->status);
  }
  co_return Fail(Error::Other("all transport failed"));
}

awaitable<Result<http::Response>> ctrlRoundTripPostJson(RoundTripperList rts, std::string url,
                                                        std::string body, Duration limit) {
  StringMap headers;
  headers.emplace("Content-Type", "application/json");
  std::string method(kCtrlMethod);
  co_return co_await ctrlRoundTrip(std::move(rts), std::move(url), std::move(method),
                                   std::move(headers), std::move(body), limit);
}

}  // namespace mv
