#include "control/ctrl_args.hpp"

#include "proto/meek_round_tripper.hpp"

namespace mv {

RoundTripperList parseMeekRoundTripperList(const std::vector<std::string>& entries,
                                           FrontTransports& fronts) {
  RoundTripperList list;
  for (const auto& entry : entries) {
    const auto comma = entry.find(',');
    if (comma == std::string::npos || entry.find(',', comma + 1) != std::string::npos) continue;
    auto front = http::Url::Parse(std::string_view(entry).substr(0, comma));
    if (!front) continue;
    auto& transport = fronts[front->String()];
    if (!transport) transport = meek::NewFrontTransport(*front);
    list.push_back(meek::NewMeekRoundTripper(std::move(*front), entry.substr(comma + 1), transport));
  }
  return list;
}

Result<CtrlArgs> NewCtrlArgs(const clientConfig& config) {
  CtrlArgs args;
  for (auto [text, url] : {std::pair{&config.AccountCtrlUrl, &args.AccountCtrlUrl},
                           std::pair{&config.ProxyCtrlUrl, &args.ProxyCtrlUrl},
                           std::pair{&config.UpdateCtrlUrl, &args.UpdateCtrlUrl}}) {
    auto parsed = http::Url::Parse(*text);
    if (!parsed) return Fail(parsed.error());
    *url = std::move(*parsed);
  }
  FrontTransports fronts;
  args.AccountCtrlRT = parseMeekRoundTripperList(config.AccountCtrlMeek, fronts);
  args.ProxyCtrlRT = parseMeekRoundTripperList(config.ProxyCtrlMeek, fronts);
  args.UpdateCtrlRT = parseMeekRoundTripperList(config.UpdateCtrlMeek, fronts);
  if (args.AccountCtrlRT.empty())
    return Fail(Error::Other("no valid meek configuration for account ctrl"));
  if (args.ProxyCtrlRT.empty())
    return Fail(Error::Other("no valid meek configuration for proxy ctrl"));
  return args;
}

}  // namespace mv
