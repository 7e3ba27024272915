// What the service's handlers share: the state, the accounts, the payments, the proxy
// list and the update on offer. Handlers hold it by shared_ptr, so a connection that is
// still being served after the service stopped never sees it freed.
#pragma once

#include "refservice/accounts.hpp"
#include "refservice/payments.hpp"
#include "refservice/proxy_directory.hpp"
#include "refservice/state_store.hpp"
#include "refservice/update_offer.hpp"

#include <memory>
#include <optional>
#include <string>

namespace mv::refsvc {

struct ServiceCore {
  std::unique_ptr<StateStore> store;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Payments> payments;
  ProxyDirectory proxies;
  std::optional<UpdateOffer> update;
  std::string stripeKey;
  std::string payPage;        // the Alipay authorisation page, up to the payment ID
  std::string updateUrlBase;  // "https://" and the update host
};

using CorePtr = std::shared_ptr<ServiceCore>;

}  // namespace mv::refsvc
