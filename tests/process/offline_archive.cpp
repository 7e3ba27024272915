#include "process/offline_archive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include "test_paths.hpp"

namespace mvtest {

std::filesystem::path OfflineArchive(const TempDir& dir, const std::string& edit) {
  const auto root = dir.path / "resources";
  std::filesystem::create_directories(root);
  const auto archive = dir.path / "client.tar";
  // One stream, not string concatenation, which GCC 12 warns about wrongly.
  std::ostringstream cmd;
  cmd << "tar -xf '" << MV_BUILD_DIR << "/resources/resources.tar' -C '" << root.string() << "'"
      << " && sed -i -e 's/127\\.0\\.0\\.1:1918[01]/127.0.0.1:0/' -e 's/localhost:1844[34]/127.0.0.1:0/g' '"
      << root.string() << "/config.json'"
      // A port the product's configuration gains later must not slip through.
      << " && ! grep -E ':[0-9]*[1-9]' '" << root.string() << "/config.json'"
      << " && cd '" << root.string() << "'";
  if (!edit.empty()) cmd << " && " << edit;
  // Regular files only, without "./", as the product's archive holds them.
  cmd << " && find . -type f -printf '%P\\n' | LC_ALL=C sort > ../names"
      << " && tar --format=ustar -cf '" << archive.string() << "' -T ../names";
  EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
  return archive;
}

}  // namespace mvtest
