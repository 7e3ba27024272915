/*
 * Checks the parser of /proc/cpuinfo text against fixed samples, then the device description of
 * the machine running the tests. The parser takes the text and an optional lookup from processor
 * number to maximum clock, and returns one entry per package. The last test can assert no more
 * than what should hold on any host.
 */
#include "platform/device_info.hpp"
#include "platform/proc_cpuinfo.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mv {
namespace {

// Two packages of two logical processors each, the second package listed first in part.
constexpr const char* kTwoPackages =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 85\n"
    "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "physical id\t: 1\n"
    "cpu MHz\t\t: 1000.000\n"
    "flags\t\t: fpu vme\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "physical id\t: 0\n"
    "cpu MHz\t\t: 2400.000\n"
    "\n"
    "processor\t: 2\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "physical id\t: 1\n"
    "cpu MHz\t\t: 1200.000\n"
    "\n"
    "processor\t: 3\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "physical id\t: 0\n"
    "cpu MHz\t\t: 2100.000\n"
    "\n";

TEST(ProcCpuInfo, OneEntryPerPackageWithItsMaximumClock) {
  // Processors 0 and 2 are in package 1, so its clock is the larger of 3700 and 3500. Processors 1
  // and 3, in package 0, have no maximum here and fall back to the larger of 2400 and 2100 from
  // the text.
  const std::map<int, double> max = {{0, 3700}, {2, 3500}};
  auto cpus = platform::ParseCpuInfo(kTwoPackages, [&](int p) -> std::optional<double> {
    auto it = max.find(p);
    if (it == max.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_EQ(cpus.size(), 2u);
  // Package "1" is met first.
  EXPECT_EQ(cpus[0].CPU, 0);
  EXPECT_EQ(cpus[0].VendorID, "GenuineIntel");
  EXPECT_EQ(cpus[0].Family, "6");
  EXPECT_EQ(cpus[0].ModelName, "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz");
  EXPECT_EQ(cpus[0].Cores, 2);
  EXPECT_EQ(cpus[0].Mhz, 3700);  // the highest maximum, not the current clocks
  // The package number and flags stay empty although the text supplies both.
  EXPECT_EQ(cpus[0].PhysicalID, "");
  EXPECT_TRUE(cpus[0].Flags.empty());
  // No maximum known for package "0": its highest current clock.
  EXPECT_EQ(cpus[1].CPU, 1);
  EXPECT_EQ(cpus[1].Cores, 2);
  EXPECT_EQ(cpus[1].Mhz, 2400);
}

TEST(ProcCpuInfo, ProcessorsWithoutPackageFormOne) {
  // Without a "physical id" the two processors share one entry. The closing Hardware block names
  // no processor and must not add another, and a null lookup is accepted.
  auto cpus = platform::ParseCpuInfo(
      "processor : 0\nmodel name : ARMv8 Processor\n\nprocessor : 1\nmodel name : ARMv8 "
      "Processor\n\nHardware : some board\n",
      nullptr);
  ASSERT_EQ(cpus.size(), 1u);
  EXPECT_EQ(cpus[0].Cores, 2);
  EXPECT_EQ(cpus[0].ModelName, "ARMv8 Processor");
  EXPECT_TRUE(platform::ParseCpuInfo("", nullptr).empty());
}

TEST(DeviceInfo, DescribesThisMachine) {
  auto dev = DeviceInfo();
  ASSERT_TRUE(dev) << dev.error().message;
  ASSERT_TRUE(dev->Cpu);
  ASSERT_FALSE(dev->Cpu->empty());
  EXPECT_GT((*dev->Cpu)[0].Cores, 0);
  // Linux gives the loopback interface an all-zero address, so interfaces like it must be left
  // out.
  for (const auto& nic : Items(dev->Nic)) {
    EXPECT_NE(nic.Mac, "");
    EXPECT_NE(nic.Mac, "00:00:00:00:00:00");
  }
}

}  // namespace
}  // namespace mv
