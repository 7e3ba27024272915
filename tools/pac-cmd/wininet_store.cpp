// The Windows store: the current user's Internet settings (the per-connection options of
// WinINet) for the active connection, the first connected dial-up or VPN connection, else
// the local network's. Every program that follows the Windows Internet settings is told of
// the change.
#include "desktop_proxy.hpp"

#include <windows.h>
#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include <vector>

namespace pac {
namespace {

// The empty case returns early because MultiByteToWideChar rejects a zero length. The byte count
// is passed explicitly, so `n` counts no terminator: the two UTF-8 bytes of "é" give n = 1.
std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Null and empty both become an empty string. Length -1 makes the API count the terminator too:
// for "abc" n is 4, the string gets 3 characters, and the second call's final zero lands on the
// string's own terminator.
std::string Narrow(const wchar_t* s) {
  if (s == nullptr || *s == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Call this straight after the failing function, since another API call may overwrite the thread's
// last error.
std::string SystemError(const char* what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }

// The name of the first connected dial-up or VPN connection; empty for the local network.
std::wstring ActiveConnection() {
  std::vector<RASCONNW> conns(1);
  // RAS reads dwSize to learn which structure layout the caller uses, so it must be set before the
  // call.
  conns[0].dwSize = sizeof(RASCONNW);
  DWORD bytes = sizeof(RASCONNW);
  DWORD count = 0;
  DWORD rc = RasEnumConnectionsW(conns.data(), &bytes, &count);
  // The failed call left the needed size in `bytes`. The extra element rounds the division up, and
  // every new element is stamped again after the resize.
  if (rc == ERROR_BUFFER_TOO_SMALL) {
    conns.resize(bytes / sizeof(RASCONNW) + 1);
    for (auto& c : conns) c.dwSize = sizeof(RASCONNW);
    bytes = static_cast<DWORD>(conns.size() * sizeof(RASCONNW));
    rc = RasEnumConnectionsW(conns.data(), &bytes, &count);
  }
  // A failed enumeration counts as no dial-up connection, so the callers fall back to the local
  // network.
  if (rc != ERROR_SUCCESS) return {};
  for (DWORD i = 0; i < count; ++i) {
    RASCONNSTATUSW status{};
    status.dwSize = sizeof status;
    // Entries that are still dialing or already disconnected are passed over.
    if (RasGetConnectStatusW(conns[i].hrasconn, &status) == ERROR_SUCCESS && status.rasconnstate == RASCS_Connected) {
      return conns[i].szEntryName;
    }
  }
  return {};
}

class WinInetStore final : public Store {
 public:
  std::optional<std::string> Show(std::string* error) override {
    std::wstring conn = ActiveConnection();
    INTERNET_PER_CONN_OPTIONW opts[2] = {};
    opts[0].dwOption = INTERNET_PER_CONN_FLAGS;
    opts[1].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    // A null name selects the local network's settings.
    list.pszConnection = conn.empty() ? nullptr : conn.data();
    list.dwOptionCount = 2;
    list.pOptions = opts;
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
      *error = SystemError("InternetQueryOption");
      return std::nullopt;
    }
    std::string url = Narrow(opts[1].Value.pszValue);
    // WinINet allocates the returned string and the caller must free it, even when the flag below
    // shows that the script is not in use.
    if (opts[1].Value.pszValue != nullptr) GlobalFree(opts[1].Value.pszValue);
    if ((opts[0].Value.dwValue & PROXY_TYPE_AUTO_PROXY_URL) == 0) return std::string();
    return url;
  }

  bool On(const std::string& url, std::string* error) override {
    return Set(PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL, Widen(url), error);
  }

  bool Off(const std::string& prefix, std::string* error) override {
    auto current = Show(error);
    if (!current) return false;
    // An empty prefix matches any address in effect.
    if (current->empty() || current->rfind(prefix, 0) != 0) return true;  // someone else's, or none
    return Set(PROXY_TYPE_DIRECT, std::wstring(), error);
  }

 private:
  // `url` is taken by value because the option needs a writable pointer. An empty one still points
  // at a terminator, which stores an empty address.
  static bool Set(DWORD flags, std::wstring url, std::string* error) {
    std::wstring conn = ActiveConnection();
    INTERNET_PER_CONN_OPTIONW opts[2] = {};
    opts[0].dwOption = INTERNET_PER_CONN_FLAGS;
    opts[0].Value.dwValue = flags;
    opts[1].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    opts[1].Value.pszValue = url.data();
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = conn.empty() ? nullptr : conn.data();
    list.dwOptionCount = 2;
    list.pOptions = opts;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
      *error = SystemError("InternetSetOption");
      return false;
    }
    // Running programs read the settings again.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    // The new values are already stored here, so the results of both notifications are ignored.
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return true;
  }
};

}  // namespace

std::unique_ptr<Store> NewWinInetStore(std::string*) { return std::make_unique<WinInetStore>(); }

}  // namespace pac
