// The fixture of the network tests: a lab for each test, its client link delayed as given and
// its round trip measured and checked before the test goes on.
#pragma once

#include "support/netlab.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace mvtest::network {

class NetworkTest : public ::testing::Test {
 protected:
  // 100 ms round trips: long enough to tell the delay apart from a busy machine's scheduling,
  // short enough for a download of a few MiB to take a second or two.
  static constexpr NetLab::Options kLink{50, 5};

  // The link a test's lab gets; a fixture for slower links overrides it.
  virtual NetLab::Options Link() const { return kLink; }
  void SetUp() override;

  std::unique_ptr<NetLab> lab_;
};

}  // namespace mvtest::network
