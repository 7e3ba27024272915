#include "webui/web_ui.hpp"

#include "base/log.hpp"
#include "platform/open_browser.hpp"
#include "proto/utils.hpp"
#include "webui/pac.hpp"
#include "webui/request_guard.hpp"
#include "webui/static_files.hpp"

#include <boost/beast/http/field.hpp>

#include <chrono>

namespace mv {

namespace {
namespace beast_http = boost::beast::http;
}  // namespace

WebUIOptions DefaultWebUIOptions() {
  WebUIOptions o;
  o.openBrowser = platform::OpenBrowser;
  // Whole seconds matter: show() compares two readings for equality, which a finer unit would
  // hardly ever satisfy.
  o.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return o;
}

webUI::webUI(Executor ex, WebUIClient& client, FrontEvents& events, WebUIOptions opt)
    : client_(client), events_(events), opt_(std::move(opt)), tasks_(std::move(ex)) {}

// A destructor cannot co_await, so it only closes the listener; waiting for the tasks is left to
// Stop().
webUI::~webUI() {
  if (l_) l_->Close();
}

// With the prefix "abc", "ping" gives "/abc/ping". `path` has no leading slash, and prefix_ must
// already be set.
std::string webUI::routePath(std::string_view path) const { return Sprintf("/%s/%s", prefix_, path); }

Result<void> webUI::start(std::string_view httpAddr) {
  auto l = TcpListener::Listen(tasks_.executor(), "127.0.0.1:0");
  if (!l) return Fail(l.error());
  auto token = RandomToken(32);
  if (!token) {
    (*l)->Close();
    return Fail(token.error());
  }
  l_ = *l;
  prefix_ = std::move(*token);
  base_ = Sprintf("http://%s/%s/", l_->LocalAddr().address, prefix_);
  // The PAC route is guarded like the rest: the system fetches it by pacUrl, so by this Host.
  const RequestGuard guard(l_->LocalAddr().address);
  http::Router mux;
  registerRoutes(mux, guard);
  pacUrl_ = Sprintf("%smvx.pac", base_);
  pacFile_ = MakePacFile(httpAddr);
  tasks_.Spawn([this, l = l_, handler = guard.OwnHostOnly(mux.AsHandler())]() { return serve(l, handler); });
  return {};
}

awaitable<void> webUI::serve(std::shared_ptr<TcpListener> l, http::Handler handler) {
  auto r = co_await http::Serve(l, std::move(handler), opt_.server);
  if (r || stopping_) co_return;
  Log("UI stopped: %s", r.error());
  co_await events_.loop().NewEvent(Event(frontevent::WEBUI_ERROR, std::any(r.error())));
}

awaitable<void> webUI::Stop() {
  // Set before closing, so that serve() already sees it when it resumes.
  stopping_ = true;
  if (l_) l_->Close();
  co_await tasks_.CancelAndWait();
}

void webUI::registerRoutes(http::Router& mux, const RequestGuard& guard) {
  auto bind = [this](awaitable<void> (webUI::*h)(http::ResponseWriter&, http::Request&)) -> webuiHandler {
    return [this, h](http::ResponseWriter& w, http::Request& r) -> awaitable<void> { co_await (this->*h)(w, r); };
  };
  // Pages and reads stay open to links from anywhere (the payment provider returns to the
  // history); what changes something is guarded. The ping counts as a change: another
  // site's pings would keep `show` from ever opening a window.
  auto change = [&](auto h) { return guard.OwnPagesOnly(bind(h)); };
  auto jsonChange = [&](auto h) { return guard.OwnPagesOnly(RequestGuard::JsonOnly(bind(h))); };
  const std::string staticRoute = routePath("static/"), dataRoute = routePath("data/");
  mux.Handle(staticRoute, ServeArchiveDir(staticRoute, client_.SubDir("web/static")));
  mux.Handle(dataRoute, ServeArchiveDir(dataRoute, client_.SubDir("data")));
  mux.Handle(routePath("ping"), change(&webUI::ping));
  mux.Handle(routePath("expiration"), bind(&webUI::expiration));
  mux.Handle(routePath("setlang"), jsonChange(&webUI::setlang));
  mux.Handle(routePath("settings"), bind(&webUI::settings));
  mux.Handle(routePath("settings/options"), jsonChange(&webUI::settingsOptions));
  mux.Handle(routePath("payment/stripe/card"), jsonChange(&webUI::stripeCard));
  mux.Handle(routePath("payment/stripe/alipay"), jsonChange(&webUI::stripeAlipay));
  mux.Handle(routePath("payment/purchase"), bind(&webUI::paymentPurchase));
  mux.Handle(routePath("payment/plan"), bind(&webUI::purchasePlan));
  mux.Handle(routePath("payment/history"), bind(&webUI::paymentHistory));
  mux.Handle(routePath("account/profile"), bind(&webUI::accountProfile));
  mux.Handle(routePath("account/entry"), bind(&webUI::accountEntry));
  mux.Handle(routePath("account/signout"), change(&webUI::accountSignOut));
  mux.Handle(routePath("account/signin"), jsonChange(&webUI::accountSignIn));
  mux.Handle(routePath("account/signup"), jsonChange(&webUI::accountSignUp));
  mux.Handle(routePath("account/password"), bind(&webUI::accountPassword));
  mux.Handle(routePath("account/password/reset"), jsonChange(&webUI::accountResetPwd));
  mux.Handle(routePath("mvx.pac"), bind(&webUI::pac));
  mux.Handle(routePath("status"), bind(&webUI::status));
  mux.Handle(routePath("status/json"), bind(&webUI::statusJson));
}

void webUI::show() {
  std::lock_guard lock(lock_);
  const std::int64_t now = opt_.now();
  // A page of this UI pings every 100 ms: when one did within this second, it is open.
  if (now == lastPing_) return;
  if (auto r = opt_.openBrowser(base_ + "payment/purchase"); !r) Log("error opening browser: %s", r.error());
  // Set even if the browser could not be opened, so further calls within the same second do
  // nothing.
  lastPing_ = now;
}

awaitable<void> webUI::ping(http::ResponseWriter&, http::Request&) {
  // Nothing is awaited while the lock is held: a coroutine may resume on another thread, and a
  // mutex must be unlocked by the thread that locked it.
  std::lock_guard lock(lock_);
  lastPing_ = opt_.now();
  co_return;
}

awaitable<void> webUI::setlang(http::ResponseWriter& w, http::Request& r) {
  auto data = co_await readJsonBody<langData>(r);
  if (!data) {
    co_await http::ErrorReply(w, std::string(kBadBodyText), 400);
    co_return;
  }
  // A malformed locale is refused and the current one stays; storing it again is harmless.
  (void)client_.SetLocale(data->Locale);
  std::string locale = client_.CurrentLocale();
  co_await client_.StoreLocale(std::move(locale));
  if (client_.HasTray()) client_.ReloadTitle();
}

awaitable<void> webUI::expiration(http::ResponseWriter& w, http::Request&) {
  const std::int64_t seconds = co_await client_.getExpiration();
  // Plain text: the pages' scripts parse the reply themselves.
  w.header().set(beast_http::field::content_type, "text/plain; charset=utf-8");
  co_await w.Write(std::to_string(seconds));
}

awaitable<void> webUI::pac(http::ResponseWriter& w, http::Request&) {
  w.header().set(beast_http::field::content_type, "application/x-ns-proxy-autoconfig");
  // The length comes from the same string that is sent; pacFile_ is built in start() before
  // serving begins.
  w.header().set(beast_http::field::content_length, std::to_string(pacFile_.size()));
  auto r = co_await w.Write(pacFile_);
  if (r) r = co_await w.Flush();  // so that a failed write is known here
  if (!r) Log("Error writing response: %s", r.error());
}

awaitable<void> webUI::redirect(http::ResponseWriter& w, std::string_view path) {
  // `path` is relative to the prefix, as in routePath(). The header has to be set before
  // WriteHeader() sends the status. A 303 makes the browser fetch the target with GET, even after
  // a POST.
  w.header().set(beast_http::field::location, routePath(path));
  w.WriteHeader(303);
  co_return;
}

}  // namespace mv
