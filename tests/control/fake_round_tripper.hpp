// A scripted round tripper for control tests: records every request and answers each with
// the next scripted outcome (a transport error, or a status and body).
#pragma once

#include "net/http_client.hpp"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace mvtest {

// Holds copies rather than references, so a test can inspect a request after the caller has
// destroyed it.
struct SentRequest {
  std::string method, url, host, body;
  bool hasBody = false;
  std::map<std::string, std::string> header;  // names as set
};

struct Answer {
  int status = 200;
  std::string body;
};

// A body that notes when it is closed.
class TrackedBody final : public mv::http::BodyReader {
 public:
  TrackedBody(std::string bytes, std::shared_ptr<int> closes)
      : inner_(mv::http::BytesBody(std::move(bytes))), closes_(std::move(closes)) {}
  mv::awaitable<mv::Result<std::size_t>> Read(mv::asio::mutable_buffer b) override {
    return inner_->Read(b);
  }
  void Close() override {
    // Repeated closes of one body count once, so the total is the number of bodies closed, not of
    // calls to Close.
    if (!closed_) ++*closes_;
    closed_ = true;
    inner_->Close();
  }

 private:
  mv::http::BodyPtr inner_;
  // Shared with the fake that made the body, so the count outlives the response.
  std::shared_ptr<int> closes_;
  bool closed_ = false;
};

class FakeRoundTripper final : public mv::http::RoundTripper {
 public:
  using Outcome = std::variant<mv::Error, Answer>;

  explicit FakeRoundTripper(std::vector<Outcome> script = {})
      : script_(script.begin(), script.end()) {}
  static std::shared_ptr<FakeRoundTripper> Make(std::vector<Outcome> script) {
    return std::make_shared<FakeRoundTripper>(std::move(script));
  }

  mv::awaitable<mv::Result<mv::http::Response>> RoundTrip(mv::http::Request& req) override {
    SentRequest s;
    s.method = req.method;
    s.url = req.url.String();
    s.host = req.HostHeader();
    // Tells a request with no body from one whose body is empty, since both leave the body string
    // empty.
    s.hasBody = req.body != nullptr;
    if (req.body) s.body = *req.body;
    // A header name that occurs twice keeps only its last value here.
    for (const auto& f : req.header)
      s.header[std::string(f.name_string())] = std::string(f.value());
    // Recorded before the outcome is chosen, so a request that ends in a transport error or finds
    // the script used up still counts as sent.
    sent.push_back(std::move(s));
    if (script_.empty()) co_return mv::Fail(mv::Error::Other("no answer scripted"));
    // Moved out first, because pop_front destroys the element.
    Outcome next = std::move(script_.front());
    script_.pop_front();
    if (auto* err = std::get_if<mv::Error>(&next)) co_return mv::Fail(*err);
    const auto& a = std::get<Answer>(next);
    mv::http::Response r;
    r.status = a.status;
    r.contentLength = static_cast<std::int64_t>(a.body.size());
    r.body = std::make_shared<TrackedBody>(a.body, bodyCloses);
    co_return r;
  }

  std::vector<SentRequest> sent;
  // One counter for all the bodies this fake hands out.
  std::shared_ptr<int> bodyCloses = std::make_shared<int>(0);

 private:
  std::deque<Outcome> script_;
};

}  // namespace mvtest
