/*
 * Runs a reference service inside the test process and talks to it as a client would. Options
 * keeps the service's state under the directory that SetUp made, Start opens the service, and Call
 * turns one exchange into a Reply. The transport is made by the first Call and then shared by
 * later ones, until the service's stop hook drops it.
 */
#include "service_fixture.hpp"

#include <boost/beast/http/field.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include "test_paths.hpp"

namespace mvtest {

// A file that cannot be opened gives an empty string, not an error, so callers have to notice it
// themselves.
std::string DeploymentFile(const char* name) {
  std::ifstream in(std::filesystem::path(MV_TEST_DEPLOYMENT_DIR) / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void ServiceTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "refsvc-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
}

void ServiceTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

mv::refsvc::ServiceOptions ServiceTest::Options() const {
  mv::refsvc::ServiceOptions o;
  o.deploymentDir = MV_TEST_DEPLOYMENT_DIR;
  // A subdirectory, so scratch files a test writes straight into dir_ stay apart from the
  // service's state.
  o.stateDir = (dir_ / "state").string();
  o.fronts = {"127.0.0.1:0", "127.0.0.1:0"};
  o.originListen = "127.0.0.1:0";
  o.accounts.passwordIterations = 1000;  // the cost is the stored hash's; tests need no more
  return o;
}

std::unique_ptr<mv::refsvc::Service> ServiceTest::Start(const mv::Executor& ex,
                                                       mv::refsvc::ServiceOptions opt) {
  auto s = mv::refsvc::Service::Open(ex, std::move(opt));
  if (!s) {
    // ASSERT_* returns void and cannot be used in a function with a result, so the failure is
    // recorded here and callers must check for null.
    ADD_FAILURE() << "service: " << s.error().message;
    return nullptr;
  }
  // Pooled connections belong to the test's loop, which ends with the test's task: drop
  // them with the service, while the loop still exists.
  (*s)->OnStop([this] { transport_.reset(); });
  (*s)->Start();
  return std::move(*s);
}

mv::awaitable<Reply> ServiceTest::Call(const mv::refsvc::Service& s, std::string_view host,
                                       std::string_view path, std::string_view body,
                                       std::string_view method, const Headers* headers,
                                       std::size_t front) {
  if (!transport_) {
    mv::http::Transport::Options o;
    // The client is given only the deployment's front CA as its root.
    o.dialTls = mv::http::DefaultDialTls(mv::TlsTrust::Roots(DeploymentFile("front-ca.crt")));
    transport_ = mv::http::Transport::Make(std::move(o));
  }
  Reply out;
  auto bodyBytes = std::make_shared<const std::string>(body);
  auto req = mv::http::Request::New(method, s.FrontUrl(front) + std::string(path), bodyBytes);
  if (!req) {
    out.error = req.error().message;
    co_return out;
  }
  // The URL carries the front's own address, which picks the listener. Setting the host separately
  // lets one listener be asked under different names.
  req->host = std::string(host);
  if (method == "POST" && !body.empty())
    req->header.set(boost::beast::http::field::content_type, "application/json");
  // Applied after the default content type, so a caller's own Content-Type replaces it.
  if (headers) {
    for (const auto& [name, value] : *headers) req->header.set(name, value);
  }
  auto resp = co_await transport_->RoundTrip(*req);
  if (!resp) {
    out.error = resp.error().message;
    co_return out;
  }
  auto text = co_await resp->body->ReadAll();
  out.status = resp->status;
  out.header = resp->header;
  // A body that breaks off leaves status and header filled and sets error as well, so a non-zero
  // status alone does not prove the body is whole.
  if (text) out.body = std::move(*text);
  else out.error = text.error().message;
  co_return out;
}

}  // namespace mvtest
