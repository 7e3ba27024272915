// Windows: carried files written out under the user's application-data directory.
#include "platform/persist_file.hpp"

#include "base/printf.hpp"
#include "platform/text_win.hpp"

#include <shlobj.h>

#include <cstdlib>
#include <random>

namespace mv::platform {
namespace {

std::string Cause(DWORD err) {
  std::string text = std::system_category().message(static_cast<int>(err));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool SameContent(HANDLE h, std::string_view data) {
  std::string content;
  return ReadAll(h, content) && content == data;
}

Result<void> WriteAndClose(Handle& h, const std::string& path, std::string_view data) {
  if (!WriteAll(h.get(), data) || !h.Close()) {
    return Fail(ErrorKind::other, Sprintf("Unable to write to file at %s: %s", path, Cause(GetLastError())));
  }
  return {};
}

}  // namespace

// Windows has no mode bits: `mode` stands for the POSIX systems' modes only.
Result<void> Save(const std::string& path, std::string_view data, mode_t) {
  const std::wstring wpath = Widen(path);
  Handle h(CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.valid()) return WriteAndClose(h, path, data);
  if (const DWORD err = GetLastError(); err != ERROR_FILE_EXISTS) {
    return Fail(ErrorKind::other, Sprintf("Unexpected error opening %s: %s", path, Cause(err)));
  }
  {
    Handle rd(CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (rd.valid() && SameContent(rd.get(), data)) return {};
  }
  // A different file is replaced by a new one moved over it, never truncated in place: a
  // failed write leaves the old file whole. A library that a running process has loaded
  // cannot be replaced at all on Windows; that fails the move.
  std::random_device seed;
  const std::string tmp = Sprintf("%s.new-%d", path, seed() % 1000000);
  const std::wstring wtmp = Widen(tmp);
  Handle t(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!t.valid()) return Fail(ErrorKind::other, Sprintf("Unable to truncate %s: %s", path, Cause(GetLastError())));
  if (auto w = WriteAndClose(t, path, data); !w) {
    DeleteFileW(wtmp.c_str());
    return w;
  }
  if (!MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return Fail(ErrorKind::other, Sprintf("Unable to remove file %s: %s", path, Cause(err)));
  }
  return {};
}

Result<void> MakeDirs(const std::string& dir, mode_t) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Widen(dir)), ec);
  if (ec) return Fail(Error::Other(ec.message()));
  if (!std::filesystem::is_directory(std::filesystem::path(Widen(dir)), ec)) {
    return Fail(Error::Other(std::generic_category().message(ENOTDIR)));
  }
  return {};
}

// The directory APPDATA names, else the one the shell knows as the roaming application data.
Result<std::string> UserDataDir() {
  if (const wchar_t* appData = _wgetenv(L"APPDATA"); appData != nullptr && *appData != L'\0') {
    return Narrow(appData);
  }
  wchar_t buf[MAX_PATH] = {};
  const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
  if (FAILED(hr)) {
    return Fail(ErrorKind::not_found, Sprintf("application data folder: HRESULT 0x%08x", static_cast<unsigned>(hr)));
  }
  return Narrow(buf);
}

}  // namespace mv::platform
