// Windows: the user's locale from kernel32, by locale name on Vista and later and by LCID on
// older systems, falling back from the user's setting to the system's.
#include "platform/locale.hpp"

#include <windows.h>

#include <string>

namespace mv::platform {
namespace {

using GetLocaleNameFn = int(WINAPI*)(LPWSTR, int);
using GetLcidFn = LCID(WINAPI*)();
using GetLocaleInfoFn = int(WINAPI*)(LCID, LCTYPE, LPWSTR, int);
using GetVersionFn = DWORD(WINAPI*)();

constexpr int kLocaleNameUnits = 85;  // LOCALE_NAME_MAX_LENGTH
constexpr int kIsoNameUnits = 9;
constexpr LCTYPE kIso639LangName = 0x59;
constexpr LCTYPE kIso3166CtryName = 0x5A;

std::string Narrow(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// "Could not detect Language:\n" and the system's text for the last error.
Error DetectError() {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, GetLastError(), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = text != nullptr ? Narrow(text) : std::string();
  if (text != nullptr) LocalFree(text);
  return Error::Other("Could not detect Language:\n" + message);
}

template <class Fn>
Fn Proc(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// One call of GetUserDefaultLocaleName or GetSystemDefaultLocaleName.
Result<std::string> getWindowsLocaleFrom(HMODULE dll, const char* function) {
  auto fn = Proc<GetLocaleNameFn>(dll, function);
  if (fn == nullptr) return Fail(DetectError());
  wchar_t buf[kLocaleNameUnits] = {};
  if (fn(buf, kLocaleNameUnits) == 0) return Fail(DetectError());
  return Narrow(buf);
}

// The ISO language and country names of the LCID that `lcidFunction` returns.
Result<std::string> getAllWindowsLocaleFrom(HMODULE dll, const char* lcidFunction) {
  auto lcidFn = Proc<GetLcidFn>(dll, lcidFunction);
  auto infoFn = Proc<GetLocaleInfoFn>(dll, "GetLocaleInfoW");
  if (lcidFn == nullptr || infoFn == nullptr) return Fail(DetectError());
  LCID lcid = lcidFn();
  wchar_t language[kIsoNameUnits] = {};
  if (infoFn(lcid, kIso639LangName, language, kIsoNameUnits) == 0) return Fail(DetectError());
  wchar_t country[kIsoNameUnits] = {};
  if (infoFn(lcid, kIso3166CtryName, country, kIsoNameUnits) == 0) return Fail(DetectError());
  return Narrow(language) + "-" + Narrow(country);
}

Result<std::string> getWindowsLocale() {
  HMODULE dll = LoadLibraryW(L"kernel32");
  if (dll == nullptr) return Fail(ErrorKind::other, "Could not find kernel32 dll");
  auto version = Proc<GetVersionFn>(dll, "GetVersion");
  const bool beforeVista = version == nullptr || LOBYTE(LOWORD(version())) < 6;
  if (beforeVista) {
    auto user = getAllWindowsLocaleFrom(dll, "GetUserDefaultLCID");
    if (user) return user;
    return getAllWindowsLocaleFrom(dll, "GetSystemDefaultLCID");
  }
  auto user = getWindowsLocaleFrom(dll, "GetUserDefaultLocaleName");
  if (user) return user;
  return getWindowsLocaleFrom(dll, "GetSystemDefaultLocaleName");
}

}  // namespace

Result<std::string> DetectIETF() { return getWindowsLocale(); }

}  // namespace mv::platform
