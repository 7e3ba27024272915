// Certificates for the HTTPS sites the built-in origin stands in for, issued on the fly by
// the deployment's origin CA: a client that trusts that CA reaches "https://any.name/"
// through the proxies and sees a certificate for exactly the name it asked for.
#pragma once

#include "base/loop.hpp"
#include "net/tls.hpp"

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace mv::refsvc {

struct OriginCertOptions {
  // Names whose certificates are kept; the one used least recently goes first.
  std::size_t cacheSize = 256;
  // Validity reaches back, so that a client whose clock is a little behind accepts it.
  Duration validBefore = std::chrono::hours(24);
  Duration validAfter = std::chrono::hours(24 * 30);
};

// Loop thread only.
class OriginCertIssuer : public std::enable_shared_from_this<OriginCertIssuer> {
 public:
  static Result<std::shared_ptr<OriginCertIssuer>> Make(std::string_view caCertPem,
                                                        std::string_view caKeyPem,
                                                        OriginCertOptions opt = {});
  ~OriginCertIssuer();

  // A server context whose certificate names `name` (a host name or an IP literal, any
  // letter case, IPv6 with or without brackets), signed by the CA, with a fresh P-256 key
  // and a random serial. A client whose SNI asks for another name gets that name's
  // certificate instead. Issued once per name while it stays in the cache; an error for a
  // name no certificate can carry.
  Result<TlsContext> ContextFor(std::string_view name);

  std::size_t cached() const { return order_.size(); }

  struct Ca;  // the CA's certificate and key
  OriginCertIssuer(std::unique_ptr<Ca> ca, OriginCertOptions opt);

 private:
  Result<TlsContext> issue(const std::string& name);

  std::unique_ptr<Ca> ca_;
  OriginCertOptions opt_;
  // Most recently used first.
  std::list<std::pair<std::string, TlsContext>> order_;
  std::unordered_map<std::string, decltype(order_)::iterator> byName_;
};

}  // namespace mv::refsvc
