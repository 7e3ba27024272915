/*
 * Serves the page on which a user settles a pending Alipay payment, and the two form targets
 * behind its buttons. Page looks the payment up by the query's "id" and PageOf renders it; the
 * chosen button posts that id to Finish, which has Payments settle it and redirects the browser.
 * The payment's state lives in core->payments, none of it here.
 */
#include "refservice/pay_pages.hpp"

#include "base/log.hpp"
#include "base/printf.hpp"
#include "refservice/http_replies.hpp"

#include <boost/beast/http/field.hpp>

namespace mv::refsvc {
namespace {

using http::Request;
using http::ResponseWriter;
using boost::beast::http::field;

// A missing name and a name without values both give an empty string, which the callers pass on as
// an id that matches no payment.
std::string FirstValue(const http::Values& v, const std::string& name) {
  auto it = v.find(name);
  return it == v.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string PageOf(const AlipayPayment& p, const std::string& id) {
  const PurchaseRecord& r = p.record;
  // Prices are whole hundredths: 1299 usd prints as "12.99 usd", and %02d keeps the zero in
  // "5.05".
  std::string amount = Sprintf("%d.%02d %s", r.Price / 100, r.Price % 100, r.Currency);
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Alipay</title></head><body>\n"
      "<h1>Alipay payment</h1>\n<p>Plan <b>" + HtmlEscape(r.Plan) + "</b> for user <b>" +
      HtmlEscape(r.Username) + "</b>: <b>" + HtmlEscape(amount) + "</b></p>\n";
  // A settled payment still has a page, but without the forms.
  if (!p.pending) {
    return html + "<p id=\"done\">This payment is no longer pending.</p>\n</body></html>\n";
  }
  // `action` is at once the last path segment and the button's id, so these two words must match
  // the paths registered in AddPayRoutes.
  for (const char* action : {"confirm", "cancel"}) {
    html += Sprintf("<form method=\"post\" action=\"%s/%s\"><input type=\"hidden\" name=\"id\" "
                    "value=\"%s\"><button id=\"%s\" type=\"submit\">%s</button></form>\n",
                    kAlipayPagePath, action, HtmlEscape(id), action,
                    std::string_view(action) == "confirm" ? "Authorise payment" : "Cancel");
  }
  return html + "</body></html>\n";
}

awaitable<void> Page(CorePtr core, ResponseWriter& w, Request& r) {
  auto query = http::ParseQuery(r.url.rawQuery);
  std::string id = query ? FirstValue(*query, "id") : std::string();
  auto pay = core->payments->FindAlipay(id);
  if (!pay) {
    co_await http::ErrorReply(w, "unknown payment", 404);
    co_return;
  }
  std::string page = PageOf(*pay, id);
  co_await ReplyText(w, std::move(page), 200, "text/html; charset=utf-8");
}

awaitable<void> Finish(CorePtr core, bool authorised, ResponseWriter& w, Request& r) {
  // Finishing changes stored state, so merely opening the address with GET must not do it.
  if (r.method != "POST") {
    w.header().set(field::allow, "POST");
    co_await http::ErrorReply(w, "method not allowed", 405);
    co_return;
  }
  auto body = co_await ReadBody(r);
  // An unreadable body and a malformed form both end as an empty id, and so as the 404 below.
  auto form = body ? http::ParseQuery(*body) : Fail(body.error());
  std::string id = form ? FirstValue(*form, "id") : std::string();
  auto back = core->payments->FinishAlipay(id, authorised);
  if (!back) {
    co_await http::ErrorReply(w, "no pending payment", 404);
    co_return;
  }
  Log("[pay] Alipay payment %s %s", id, authorised ? "authorised" : "canceled");
  w.header().set(field::location, *back);
  // 303 makes the browser fetch the return address with GET instead of posting the form again.
  w.WriteHeader(303);
}

}  // namespace

void AddPayRoutes(http::Router& router, CorePtr core) {
  router.Handle(std::string(kAlipayPagePath), [core](ResponseWriter& w, Request& r) {
    return Page(core, w, r);
  });
  for (bool authorised : {true, false}) {
    std::string path = std::string(kAlipayPagePath) + (authorised ? "/confirm" : "/cancel");
    // `core` is copied into the coroutine, but `w` and `r` are passed as references and must
    // outlive it.
    router.Handle(path, [core, authorised](ResponseWriter& w, Request& r) {
      return Finish(core, authorised, w, r);
    });
  }
}

}  // namespace mv::refsvc
