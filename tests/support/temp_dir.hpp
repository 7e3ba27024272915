// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away, whatever the test's outcome.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mvtest {

struct TempDir {
  std::filesystem::path path;

  // A new directory of a random name: create_directory fails on a name that exists, so a
  // directory is never shared.
  TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const auto base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 100; ++tries) {
      auto candidate = base / ("mvtest-" + std::to_string(random() % 1'000'000'000'000ULL));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
        path = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace mvtest
