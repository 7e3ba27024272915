#include "net/conn_stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/post.hpp>

namespace mv::detail {
namespace {

// Hands the Conn's result to the Asio handler. Carries the handler's associations
// (executor, cancellation slot) so that co_spawn uses them.
struct Completion {
  IoHandler handler;
  void operator()(std::exception_ptr ep, std::pair<error_code, std::size_t> r) {
    if (ep) DieOnTaskException(ep);
    std::move(handler)(r.first, r.second);
  }
};

awaitable<std::pair<error_code, std::size_t>> DoRead(ConnPtr c, asio::mutable_buffer b) {
  auto r = co_await c->Read(b);
  if (r) co_return std::pair{error_code{}, *r};
  co_return std::pair{r.error().ToCode(), std::size_t{0}};
}

awaitable<std::pair<error_code, std::size_t>> DoWrite(ConnPtr c, asio::const_buffer b) {
  auto r = co_await c->Write(b);
  co_return std::pair{r.err ? r.err->ToCode() : error_code{}, r.n};
}

}  // namespace
}  // namespace mv::detail

template <template <class, class> class Associator, class DefaultCandidate>
struct boost::asio::associator<Associator, mv::detail::Completion, DefaultCandidate>
    : Associator<mv::detail::IoHandler, DefaultCandidate> {
  static typename Associator<mv::detail::IoHandler, DefaultCandidate>::type get(
      const mv::detail::Completion& h) noexcept {
    return Associator<mv::detail::IoHandler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const mv::detail::Completion& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<mv::detail::IoHandler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<mv::detail::IoHandler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace mv::detail {

// asio::ssl issues zero-length reads only to defer a completion: answer those at once,
// without touching the Conn (a framed Conn must never see a zero-length read).
void StartRead(const ConnPtr& c, asio::mutable_buffer b, IoHandler h) {
  if (b.size() == 0) {
    asio::post(c->get_executor(), asio::append(std::move(h), error_code{}, std::size_t{0}));
    return;
  }
  asio::co_spawn(c->get_executor(), DoRead(c, b), Completion{std::move(h)});
}

void StartWrite(const ConnPtr& c, asio::const_buffer b, IoHandler h) {
  if (b.size() == 0) {
    asio::post(c->get_executor(), asio::append(std::move(h), error_code{}, std::size_t{0}));
    return;
  }
  asio::co_spawn(c->get_executor(), DoWrite(c, b), Completion{std::move(h)});
}

}  // namespace mv::detail
