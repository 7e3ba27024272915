// A reference service on loopback ports chosen by the system, with a fresh state directory,
// and a client that reaches it through its fronts over real TLS.
#pragma once

#include "net/http_transport.hpp"
#include "refservice/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mvtest {

struct Reply {
  int status = 0;  // 0: the request failed (see `error`)
  std::string body;
  mv::http::Header header;
  std::string error;
};

class ServiceTest : public ::testing::Test {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override;
  void TearDown() override;

  // Options for a service on port-0 listeners with the test's state directory.
  mv::refsvc::ServiceOptions Options() const;
  // Opens and starts a service; fails the test (and returns null) when it cannot.
  std::unique_ptr<mv::refsvc::Service> Start(const mv::Executor& ex, mv::refsvc::ServiceOptions opt);
  std::unique_ptr<mv::refsvc::Service> Start(const mv::Executor& ex) { return Start(ex, Options()); }

  // Sends a request to front `front` of `s` with Host `host`. The views are copied before
  // the first wait. (Arguments are views so that no temporary with a destructor lives
  // across the caller's co_await, which GCC 12 mishandles.)
  mv::awaitable<Reply> Call(const mv::refsvc::Service& s, std::string_view host,
                            std::string_view path, std::string_view body = {},
                            std::string_view method = "POST", const Headers* headers = nullptr,
                            std::size_t front = 0);
  // A POST of `body` as JSON to the control API.
  mv::awaitable<Reply> Api(const mv::refsvc::Service& s, std::string_view path,
                           std::string_view body) {
    return Call(s, "api.moravel.test", path, body);
  }

  std::filesystem::path dir_;  // the state directory and scratch files
  std::shared_ptr<mv::http::Transport> transport_;
};

// The deployment of the build.
std::string DeploymentFile(const char* name);

}  // namespace mvtest
