// The name lookup of a TCP dial, which its caller can give up on.
//
// Asio's resolver runs a loop's lookups one after another on one thread, cannot end one
// under way (a cancel only drops those not begun) and joins that thread when the loop goes.
// A name whose server does not answer takes glibc 5 s a try, so such a lookup kept a
// cancelled task, and with it its owner's stop and then the loop's end, waiting for as long.
// Here a name is looked up on a thread of its own that nobody joins: cancellation completes
// the wait at once, a loop that goes forgets its waiters, and a late answer is dropped. An
// address needs no lookup: it is resolved at once, on the caller's thread.
#pragma once

#include "base/error.hpp"
#include "base/loop.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>

namespace mv {

using TcpResults = asio::ip::tcp::resolver::results_type;
// A lookup that blocks its thread until it has an answer.
using BlockingLookup =
    std::function<TcpResults(const std::string& host, const std::string& port, error_code& ec)>;

// Asio's own resolution (getaddrinfo, with Asio's flags and error codes) on the calling thread.
TcpResults SystemLookup(const std::string& host, const std::string& port, error_code& ec);

namespace detail {
using LookupHandler = asio::any_completion_handler<void(error_code, TcpResults)>;
void StartLookup(const Executor& ex, std::string host, std::string port, BlockingLookup lookup,
                 LookupHandler handler);
}  // namespace detail

// Resolves `host` and `port` for a TCP connection; completes with the error and the
// results, with operation_aborted once the operation's cancellation slot is emitted.
template <class Token>
auto AsyncLookupTcp(const Executor& ex, std::string host, std::string port, Token&& token,
                    BlockingLookup lookup = SystemLookup) {
  return asio::async_initiate<Token, void(error_code, TcpResults)>(
      [ex, lookup = std::move(lookup)](auto handler, std::string h, std::string p) mutable {
        detail::StartLookup(ex, std::move(h), std::move(p), std::move(lookup),
                            detail::LookupHandler(std::move(handler)));
      },
      token, std::move(host), std::move(port));
}

}  // namespace mv
