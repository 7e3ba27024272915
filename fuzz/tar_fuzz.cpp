// Feeds arbitrary bytes to the resource archive reader: it must refuse or accept them without
// reading outside the input, and whatever it accepts must read back within bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/file_system.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = mv::FileSystem::New({reinterpret_cast<const std::byte*>(data), size});
  if (!files) return 0;

  // The first header's name field is the likeliest path to find something.
  const std::string first(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 100));
  const std::string name = first.substr(0, first.find('\0'));
  for (const auto& fs : {*files, files->SubDir(name.substr(0, name.find('/')))}) {
    for (const auto& path : {name, "/" + name, name.substr(name.find('/') + 1), name + "/"}) {
      auto opened = fs.Open(path);
      if (!opened) continue;
      auto& f = **opened;
      while (f.ReadRune()) {
      }
      std::byte buf[64];
      (void)f.ReadAt(buf, f.Stat().Size() / 2);
      (void)f.Seek(-1, mv::Whence::end);
      (void)f.UnreadByte();
      while (f.Read(buf)) {
      }
      (void)f.Readdir(-1);
    }
  }
  return 0;
}
