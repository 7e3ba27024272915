// The processor packages that the Linux /proc/cpuinfo text describes.
#pragma once

#include "model/device_records.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace mv::platform {

// The maximum clock of a logical processor in MHz, when the system tells it.
using MaxMhzOf = std::function<std::optional<double>(int processor)>;

// One entry per physical package, in order of first appearance: its vendor, family, model
// name, number of logical processors, and the highest maximum clock of those processors
// (their current "cpu MHz" where no maximum is known). Processors without a "physical id"
// form one package.
std::vector<CpuInfo> ParseCpuInfo(std::string_view text, const MaxMhzOf& maxMhz);

}  // namespace mv::platform
