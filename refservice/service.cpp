#include "refservice/service.hpp"

#include "base/log.hpp"
#include "net/host_port.hpp"
#include "net/http_router.hpp"
#include "refservice/control_api.hpp"
#include "refservice/http_replies.hpp"
#include "refservice/pay_pages.hpp"
#include "refservice/update_files.hpp"

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mv::refsvc {
namespace {

Result<std::string> ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::NotFound("open " + path + ": no such file"));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

Result<std::vector<Plan>> LoadPlans(const std::string& path) {
  // Only an empty path selects the built-in plans; a named file that is missing or malformed is an
  // error, not a reason to fall back.
  if (path.empty()) return DefaultPlans();
  auto text = ReadTextFile(path);
  if (!text) return Fail(text.error());
  auto plans = DecodeJson<std::vector<Plan>>(*text);
  if (!plans) return Fail(plans.error().Wrap("plans " + path + ": "));
  return plans;
}

// A missing name and a name without values both give an empty string.
std::string FirstValue(const http::Values& v, const std::string& name) {
  auto it = v.find(name);
  return it == v.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

Result<std::unique_ptr<Service>> Service::Open(const Executor& ex, ServiceOptions opt) {
  auto s = std::make_unique<Service>(ex, std::move(opt));
  // Setup runs outside the constructor so that it can return an error. On failure the partly built
  // service is destroyed, and its destructor calls Stop, which therefore checks the origin and pay
  // listener for null.
  if (auto r = s->init(); !r) return Fail(r.error());
  return s;
}

Service::~Service() { Stop(); }

Result<void> Service::init() {
  if (opt_.deploymentDir.empty()) return Fail(Error::Other("--deployment is required"));
  if (opt_.stateDir.empty()) return Fail(Error::Other("--state is required"));
  // The pay page address below takes its port from fronts_[0], so there has to be a front.
  if (opt_.fronts.empty()) opt_.fronts = kDefaultFronts;
  auto cert = ReadTextFile(Join(opt_.deploymentDir, "front.crt"));
  if (!cert) return Fail(cert.error());
  auto key = ReadTextFile(Join(opt_.deploymentDir, "front.key"));
  if (!key) return Fail(key.error());
  auto tls = NewTlsServerContext(*cert, *key);
  if (!tls) return Fail(tls.error().Wrap("front certificate: "));

  core_ = std::make_shared<ServiceCore>();
  auto store = StateStore::Open(opt_.stateDir);
  if (!store) return Fail(store.error());
  // The store comes first because the accounts are built on it, and the payments on both.
  core_->store = std::move(*store);
  core_->accounts = std::make_unique<Accounts>(*core_->store, opt_.accounts);
  auto plans = LoadPlans(opt_.plansFile);
  if (!plans) return Fail(plans.error());
  core_->payments = std::make_unique<Payments>(*core_->store, *core_->accounts,
                                               PaymentOptions{std::move(*plans), opt_.referralBonus});
  core_->stripeKey = opt_.stripeKey;
  core_->updateUrlBase = "https://" + opt_.updateHost;
  // A file needs a version, a base needs a file, and with neither file nor base core_->update
  // stays unset.
  if (!opt_.updateFile.empty()) {
    if (opt_.updateVersion.empty()) return Fail(Error::Other("--update-file needs --update-version"));
    auto offer = UpdateOffer::Make({opt_.updateFile, opt_.updateVersion, opt_.updateBase,
                                    Join(opt_.deploymentDir, "update.key"),
                                    Join(opt_.stateDir, "update"), opt_.updateTamper});
    if (!offer) return Fail(offer.error());
    core_->update = std::move(*offer);
  } else if (!opt_.updateBase.empty()) {
    return Fail(Error::Other("--update-base needs --update-file"));
  }

  routes_ = std::make_shared<HostRoutes>();
  for (const auto& address : opt_.fronts) {
    // Binding already here makes the real address known, which the pay page URL and the ready line
    // need even if the system picked the port. `routes_` is still empty at this point.
    auto f = Front::Listen(ex_, address, *tls, routes_);
    if (!f) return Fail(f.error());
    fronts_.push_back(std::move(*f));
  }
  for (const auto& [index, fault] : opt_.frontFaults) {
    // Indexes count from 0, so with two fronts 0 and 1 are accepted and 2 is an error.
    if (index >= fronts_.size())
      return Fail(Error::Other("--front-fail names front " + std::to_string(index) + ", which does not exist"));
    fronts_[index]->SetFault(fault);
  }
  auto originCaCert = ReadTextFile(Join(opt_.deploymentDir, "origin-ca.crt"));
  if (!originCaCert) return Fail(originCaCert.error());
  auto originCaKey = ReadTextFile(Join(opt_.deploymentDir, "origin-ca.key"));
  if (!originCaKey) return Fail(originCaKey.error());
  auto certs = OriginCertIssuer::Make(*originCaCert, *originCaKey);
  if (!certs) return Fail(certs.error());
  auto origin = OriginServer::Listen(ex_, opt_.originListen, std::move(*certs));
  if (!origin) return Fail(origin.error());
  origin_ = std::move(*origin);
  for (const auto& entry : opt_.origins) {
    if (auto r = origins_.Add(entry); !r) return r;
  }
  // Follows both the binding of the origin, whose actual address it passes, and the adding of the
  // configured entries.
  origins_.Retarget("origin", origin_->address().address);

  auto frontPort = SplitHostPort(fronts_[0]->address().address);
  core_->payPage = "https://" + JoinHostPort(opt_.payHost, frontPort ? frontPort->port : "443") +
                   std::string(kAlipayPagePath) + "?id=";
  if (!opt_.payListen.empty()) {
    auto l = TcpListener::Listen(ex_, opt_.payListen);
    if (!l) return Fail(l.error().Wrap("pay pages " + opt_.payListen + ": "));
    payListener_ = std::move(*l);
    payTasks_ = std::make_unique<TaskGroup>(ex_);
    // A separate pay listener speaks plain HTTP on its own address, so it replaces the URL through
    // the front.
    core_->payPage = "http://" + payListener_->LocalAddr().address + std::string(kAlipayPagePath) + "?id=";
  }

  routes_->apiHost = CanonicalName(opt_.apiHost);
  routes_->meekHost = CanonicalName(opt_.meekHost);
  routes_->updateHost = CanonicalName(opt_.updateHost);
  routes_->payHost = CanonicalName(opt_.payHost);
  routes_->adminPrefix = kAdminPrefix;
  http::Router api, update, pay;
  AddControlRoutes(api, core_);
  // The client's update round trippers carry the API host, so the files are there too.
  AddUpdateFileRoutes(api, core_);
  AddUpdateFileRoutes(update, core_);
  AddPayRoutes(pay, core_);
  addAdminRoutes(api);
  routes_->api = api.AsHandler();
  routes_->update = update.AsHandler();
  routes_->pay = pay.AsHandler();

  for (const auto& f : fronts_) AddReadyEntry("front", f->address().address);
  AddReadyEntry("origin", origin_->address().address);
  if (payListener_) AddReadyEntry("pay", payListener_->LocalAddr().address);
  return {};
}

void Service::addAdminRoutes(http::Router& api) {
  // These handlers end up in the routes that the fronts were given, so strong pointers here could
  // form a cycle that keeps the fronts alive.
  std::vector<std::weak_ptr<Front>> fronts(fronts_.begin(), fronts_.end());
  std::string path = std::string(kAdminPrefix) + "front";
  api.Handle(path, Logged([fronts](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    if (!IsLoopback(r.remoteAddr)) {
      co_await http::ErrorReply(w, "forbidden", 403);
      co_return;
    }
    if (r.method == "POST") {
      auto q = http::ParseQuery(r.url.rawQuery);
      std::string indexText = q ? FirstValue(*q, "index") : std::string();
      auto fault = FrontFault::Parse(q ? FirstValue(*q, "fail") : std::string());
      // Starts one past the last front, so an index that is missing or fails the test below is
      // answered with 400.
      std::size_t index = fronts.size();
      if (!indexText.empty() && indexText.find_first_not_of("0123456789") == std::string::npos &&
          indexText.size() < 6)
        index = std::stoul(indexText);
      if (!fault || index >= fronts.size()) {
        // When both values are bad, the message about the fault is the one sent.
        std::string text = fault ? "no front " + indexText : fault.error().message;
        co_await http::ErrorReply(w, std::move(text), 400);
        co_return;
      }
      if (auto f = fronts[index].lock()) {
        f->SetFault(*fault);
        Log("[admin] front %d (%s) fails: %s", index, f->address().address, fault->String());
      }
    }
    // Sent after a change as well as for a plain query: one line per front still alive, with its
    // index, address and current fault.
    std::string state;
    for (std::size_t i = 0; i < fronts.size(); ++i) {
      if (auto f = fronts[i].lock())
        state += std::to_string(i) + " " + f->address().address + " " + f->fault().String() + "\n";
    }
    co_await ReplyText(w, std::move(state));
  }));
}

void Service::Start() {
  for (const auto& f : fronts_) f->Start();
  origin_->Start();
  if (payListener_) {
    http::Router pay;
    // This listener serves pay pages alone, without choosing a handler by host, so it has its own
    // router over the same core.
    AddPayRoutes(pay, core_);
    payTasks_->Spawn([l = payListener_, h = pay.AsHandler()]() -> awaitable<void> {
      auto done = co_await http::Serve(l, h);
      // Stop closes the listener, which ends Serve with a closed error; that is the normal end and
      // is not logged.
      if (!done && !done.error().Is(ErrorKind::closed)) Log("[pay] stopped: %s", done.error().message);
    });
  }
}

void Service::Stop() {
  if (stopped_) return;
  // Set before anything is closed, so an explicit Stop followed by the destructor's runs the hooks
  // once.
  stopped_ = true;
  for (const auto& f : fronts_) f->Stop();
  if (origin_) origin_->Stop();
  if (payListener_) {
    payListener_->Close();
    // payTasks_ is created together with payListener_, so the one check covers both.
    payTasks_->Cancel();
  }
  // Hooks run in the order they were registered, after the fronts and origin have been told to
  // stop.
  for (auto& f : onStop_) f();
}

std::string Service::ReadyLine() const {
  std::string line = "ready:";
  for (const auto& [kind, address] : ready_) line += " " + kind + "=" + address;
  return line;
}

void Service::AddReadyEntry(std::string kind, std::string address) {
  ready_.emplace_back(std::move(kind), std::move(address));
}

std::string Service::FrontUrl(std::size_t i) const {
  const std::string bound = fronts_.at(i)->address().address;
  auto hp = SplitHostPort(bound);
  if (!hp) return "https://localhost:443";
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(hp->host, ec);
  const bool byName = ec || ip.is_unspecified() || IsLoopback(bound);
  return "https://" + JoinHostPort(byName ? "localhost" : hp->host, hp->port);
}

}  // namespace mv::refsvc
