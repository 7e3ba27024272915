#include "model/device_records.hpp"

#include <algorithm>

namespace mv {

std::string DevInfo::String() const { return EncodeJson(*this); }

std::optional<std::vector<NicInfo>> NicsOf(const std::vector<NetInterface>& interfaces) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<NicInfo> nics;
  for (const auto& ifc : interfaces) {
    const auto& addr = ifc.hardwareAddr;
    if (ifc.loopback || ifc.pointToPoint) continue;
    if (addr.empty()) continue;
    std::string mac;
    for (std::uint8_t b : addr) {
      if (!mac.empty()) mac += ':';
      mac += kHex[b >> 4];
      mac += kHex[b & 0xF];
    }
    nics.push_back({std::move(mac)});
  }
  if (nics.empty()) return std::nullopt;
  std::ranges::sort(nics, {}, &NicInfo::Mac);
  return nics;
}

}  // namespace mv
