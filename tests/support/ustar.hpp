// Resource archives for tests that start the client over an archive of their own: the files
// are written under `dir` and packed by the system's tar, a packer we did not write.
#pragma once

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace mvtest {

// Packs `files` (path in the archive -> content) into dir/res.tar, in ustar form.
inline std::filesystem::path MakeArchive(const TempDir& dir,
                                         const std::map<std::string, std::string>& files) {
  std::filesystem::path root = dir.path / "root";
  std::filesystem::create_directories(root);
  std::string names;
  for (const auto& [name, content] : files) {
    std::filesystem::create_directories((root / name).parent_path());
    std::ofstream(root / name) << content;
    names += " " + name;
  }
  std::filesystem::path out = dir.path / "res.tar";
  std::string cmd = "tar --format=ustar -C " + root.string() + " -cf " + out.string() + names;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

}  // namespace mvtest
