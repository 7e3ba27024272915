// Windows: the app-data file and its kin. A file made in the user's profile is the user's
// alone by the profile's inherited permissions, which take the place of mode 0600 here.
#include "platform/private_file.hpp"

#include "base/printf.hpp"
#include "platform/text_win.hpp"

#include <random>

namespace mv::platform {
namespace {

// Names tried for a kept copy before giving up; far more than one second of starts makes.
constexpr int kMaxCopyNames = 1000;

Error TooLarge(std::string_view path, std::size_t maxSize) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string limit = maxSize % kMiB == 0 ? Sprintf("%d MiB", maxSize / kMiB) : Sprintf("%d bytes", maxSize);
  return Error::Other(Sprintf("read %s: file larger than %s", path, limit));
}

Error NotRegular(std::string_view path, const char* kind) {
  return Error::Other(Sprintf("open %s: not a regular file (%s)", path, kind));
}

// Writes `content` into the new file `name` (which must not exist) and puts it on the disk.
Result<void> WriteNew(const std::string& name, std::string_view content) {
  const std::wstring wname = Widen(name);
  Handle h(CreateFileW(wname.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(WinPathError("open", name, GetLastError()));
  auto fail = [&](std::string_view op) {
    const DWORD err = GetLastError();
    h.Close();
    DeleteFileW(wname.c_str());
    return Fail(WinPathError(op, name, err));
  };
  if (!WriteAll(h.get(), content)) return fail("write");
  if (!FlushFileBuffers(h.get())) return fail("sync");
  if (!h.Close()) return fail("close");
  return {};
}

}  // namespace

Result<std::string> OpenPrivateFile(const std::string& path, std::size_t maxSize) {
  const std::wstring wpath = Widen(path);
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(NotRegular(path, "a directory"));
  }
  Handle h(CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(WinPathError("open", path, GetLastError()));
  // A named pipe or a device opens too; reading either could wait for ever.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return Fail(NotRegular(path, "not a file"));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return Fail(WinPathError("stat", path, GetLastError()));
  if (static_cast<std::uintmax_t>(size.QuadPart) > maxSize) return Fail(TooLarge(path, maxSize));
  std::string content;
  if (!ReadAll(h.get(), content)) return Fail(WinPathError("read", path, GetLastError()));
  // The size looked at may have grown since.
  if (content.size() > maxSize) return Fail(TooLarge(path, maxSize));
  return content;
}

Result<void> ReplacePrivateFile(const std::string& path, std::string_view content) {
  std::random_device seed;
  const std::string tmp = Sprintf("%s.tmp-%d", path, seed() % 1000000);
  if (auto w = WriteNew(tmp, content); !w) return w;
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(Widen(tmp).c_str());
    return Fail(WinPathError("rename", path, err));
  }
  return {};
}

Result<std::string> KeepPrivateCopy(const std::string& path, std::string_view suffix, std::string_view content) {
  const std::string base = path + std::string(suffix);
  for (int n = 0; n < kMaxCopyNames; ++n) {
    std::string name = n == 0 ? base : Sprintf("%s-%d", base, n);
    auto w = WriteNew(name, content);
    if (w) return name;
    // CREATE_NEW on a name that exists: try the next one.
    if (GetFileAttributesW(Widen(name).c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    return Fail(w.error());
  }
  return Fail(WinPathError("open", base, ERROR_FILE_EXISTS));
}

}  // namespace mv::platform
