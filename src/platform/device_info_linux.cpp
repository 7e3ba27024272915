#include "platform/device_info.hpp"

#include "platform/file_io.hpp"
#include "platform/proc_cpuinfo.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mv {
namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  auto content = platform::ReadWholeFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// cpufreq's cpuinfo_max_freq, in kHz.
std::optional<double> SysfsMaxMhz(int processor) {
  auto text = ReadFile("/sys/devices/system/cpu/cpu" + std::to_string(processor) +
                       "/cpufreq/cpuinfo_max_freq");
  if (!text) return std::nullopt;
  char* end = nullptr;
  const double khz = std::strtod(text->c_str(), &end);
  if (end == text->c_str() || khz <= 0) return std::nullopt;
  return khz / 1000;
}

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return Fail(Error::Other(std::string("getifaddrs: ") + std::strerror(errno)));
  std::vector<NetInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Every interface appears once as a packet address, which holds its hardware address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface ifc;
    const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // An all-zero address (tunnels, some virtual links) is no hardware address.
    if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; }))
      ifc.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
    ifc.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    ifc.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
    out.push_back(std::move(ifc));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

Result<DevInfo> DeviceInfo() {
  auto cpuinfo = ReadFile("/proc/cpuinfo");
  if (!cpuinfo) return Fail(Error::Other("cannot read /proc/cpuinfo"));
  auto cpus = platform::ParseCpuInfo(*cpuinfo, SysfsMaxMhz);
  if (cpus.empty()) return Fail(Error::Other("no processor in /proc/cpuinfo"));
  auto interfaces = ListInterfaces();
  if (!interfaces) return Fail(interfaces.error());
  DevInfo info;
  info.Cpu = std::move(cpus);
  info.Nic = NicsOf(*interfaces);
  return info;
}

}  // namespace mv
