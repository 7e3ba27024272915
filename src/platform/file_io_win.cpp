// Windows: whole-file reads and durable writes through the system's file handles.
#include "platform/file_io.hpp"

#include "platform/text_win.hpp"

namespace mv::platform {

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(WinPathError("open", path.string(), GetLastError()));
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  if (!ReadAll(h.get(), content)) return Fail(WinPathError("read", path.string(), GetLastError()));
  return content;
}

Result<void> WriteNewFileSynced(const std::filesystem::path& path, std::string_view data,
                                std::filesystem::perms perms) {
  // CREATE_NEW: the bytes go into a file made here, never through a name that something
  // else put in place first. The file is not shared until it is closed.
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!h.valid()) return Fail(WinPathError("open", path.string(), GetLastError()));
  auto fail = [&](std::string_view op) {
    const DWORD err = GetLastError();
    h.Close();
    DeleteFileW(path.c_str());
    return Fail(WinPathError(op, path.string(), err));
  };
  if (!WriteAll(h.get(), data)) return fail("write");
  if (!FlushFileBuffers(h.get())) return fail("sync");
  if (!h.Close()) return fail("close");
  // Windows keeps no mode bits; a file no one may write is read-only.
  if ((perms & std::filesystem::perms::owner_write) == std::filesystem::perms::none &&
      !SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) {
    return fail("chmod");
  }
  return {};
}

// NTFS journals its directory entries itself, and a directory cannot be flushed by a user
// who is not an administrator: there is nothing to do.
Result<void> SyncDirectory(const std::filesystem::path&) { return {}; }

}  // namespace mv::platform
