// The hardware description a device sends at registration and sign-up.
#pragma once

#include "base/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mv {

// One processor package. The keys are lower-case and fixed by the service.
struct CpuInfo {
  std::int32_t CPU = 0;  // position in the list, from 0
  std::string VendorID;
  std::string Family;  // the family number in decimal
  std::string Model;
  std::int32_t Stepping = 0;
  std::string PhysicalID;  // the processor ID where the system has one
  std::string CoreID;
  std::int32_t Cores = 0;  // logical processors of the package
  std::string ModelName;
  double Mhz = 0;  // maximum clock speed
  std::int32_t CacheSize = 0;
  std::vector<std::string> Flags;  // always sent as an empty list
  std::string Microcode;

  bool operator==(const CpuInfo&) const = default;
};
MV_JSON_RECORD_KEYS(CpuInfo, (CPU, "cpu"), (VendorID, "vendorId"), (Family, "family"),
                    (Model, "model"), (Stepping, "stepping"), (PhysicalID, "physicalId"),
                    (CoreID, "coreId"), (Cores, "cores"), (ModelName, "modelName"),
                    (Mhz, "mhz"), (CacheSize, "cacheSize"), (Flags, "flags"),
                    (Microcode, "microcode"))

struct NicInfo {
  std::string Mac;  // lower-case hex pairs joined by ":"
  bool operator==(const NicInfo&) const = default;
};
MV_JSON_RECORD(NicInfo, Mac)

struct DevInfo {
  std::optional<std::vector<CpuInfo>> Cpu;
  std::optional<std::vector<NicInfo>> Nic;  // null when no interface qualifies

  std::string String() const;
  bool operator==(const DevInfo&) const = default;
};
MV_JSON_RECORD(DevInfo, Cpu, Nic)

// One network interface as the system lists it.
struct NetInterface {
  std::vector<std::uint8_t> hardwareAddr;
  bool loopback = false;
  bool pointToPoint = false;
};

// The interfaces a device reports: those with a hardware address that are
// neither loopback nor point-to-point, as "xx:xx:..." sorted as text, duplicates kept;
// unset when none qualifies.
std::optional<std::vector<NicInfo>> NicsOf(const std::vector<NetInterface>& interfaces);

}  // namespace mv
