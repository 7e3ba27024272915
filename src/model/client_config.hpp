// The embedded configuration, config.json.
#pragma once

#include "base/error.hpp"
#include "base/json_record.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mv {

struct clientConfig {
  std::string HttpAddr;
  std::string SocksAddr;
  std::string AccountCtrlUrl;
  std::vector<std::string> AccountCtrlMeek;
  std::string ProxyCtrlUrl;
  std::vector<std::string> ProxyCtrlMeek;
  std::string UpdateCtrlUrl;
  std::vector<std::string> UpdateCtrlMeek;
  std::string TrackingID;
};
MV_JSON_RECORD(clientConfig, HttpAddr, SocksAddr, AccountCtrlUrl, AccountCtrlMeek, ProxyCtrlUrl,
               ProxyCtrlMeek, UpdateCtrlUrl, UpdateCtrlMeek, TrackingID)

// Member names match without regard to letter case; unknown members are ignored; absent
// ones stay empty. There are no defaults in code.
Result<clientConfig> DecodeClientConfig(std::string_view json);

}  // namespace mv
