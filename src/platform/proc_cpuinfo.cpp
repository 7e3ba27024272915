#include "platform/proc_cpuinfo.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace mv::platform {
namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::optional<double> ParseDouble(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One logical processor's block.
struct Processor {
  std::optional<int> number;
  std::string vendor, family, modelName, physicalId;
  std::optional<double> currentMhz;
};

struct Package {
  std::string physicalId;
  CpuInfo info;
  bool haveMax = false;
};

}  // namespace

std::vector<CpuInfo> ParseCpuInfo(std::string_view text, const MaxMhzOf& maxMhz) {
  std::vector<Processor> procs;
  bool inBlock = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const auto colon = line.find(':');
    if (Trim(line).empty() || colon == std::string_view::npos) {
      inBlock = false;  // a blank line ends a processor's block
      continue;
    }
    const auto key = Trim(line.substr(0, colon));
    const auto value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      procs.emplace_back();
      procs.back().number = ParseInt(value);
      inBlock = true;
      continue;
    }
    if (!inBlock) continue;  // lines outside a processor's block (some systems add a summary)
    auto& p = procs.back();
    if (key == "vendor_id") p.vendor = value;
    else if (key == "cpu family") p.family = value;
    else if (key == "model name") p.modelName = value;
    else if (key == "physical id") p.physicalId = value;
    else if (key == "cpu MHz") p.currentMhz = ParseDouble(value);
  }

  std::vector<Package> packages;
  for (const auto& p : procs) {
    auto it = std::find_if(packages.begin(), packages.end(),
                           [&](const Package& k) { return k.physicalId == p.physicalId; });
    if (it == packages.end()) {
      Package k;
      k.physicalId = p.physicalId;
      k.info.CPU = static_cast<std::int32_t>(packages.size());
      k.info.VendorID = p.vendor;
      k.info.Family = p.family;
      k.info.ModelName = p.modelName;
      packages.push_back(std::move(k));
      it = packages.end() - 1;
    }
    auto& info = it->info;
    ++info.Cores;
    const auto max = p.number && maxMhz ? maxMhz(*p.number) : std::nullopt;
    if (max) {
      info.Mhz = it->haveMax ? std::max(info.Mhz, *max) : *max;
      it->haveMax = true;
    } else if (!it->haveMax && p.currentMhz) {
      info.Mhz = std::max(info.Mhz, *p.currentMhz);
    }
  }
  std::vector<CpuInfo> out;
  for (auto& k : packages) out.push_back(std::move(k.info));
  return out;
}

}  // namespace mv::platform
