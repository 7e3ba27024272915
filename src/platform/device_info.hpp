// This machine's hardware description (processors and network adapters).
#pragma once

#include "base/error.hpp"
#include "model/device_records.hpp"

namespace mv {

// Queries the system each time; fails when no processor can be described.
Result<DevInfo> DeviceInfo();

}  // namespace mv
