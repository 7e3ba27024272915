// The hardware description from Windows Management Instrumentation (Win32_Processor) and
// the adapter list of the IP helper.
#include "platform/device_info.hpp"

#include "base/printf.hpp"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <iphlpapi.h>
#include <comdef.h>
#include <wbemidl.h>
#include <windows.h>

#include <string>
#include <vector>

namespace mv {
namespace {

Error ComError(const char* what, HRESULT hr) {
  return Error::Other(Sprintf("%s: HRESULT 0x%08x", what, static_cast<unsigned>(hr)));
}

std::string Utf8(const wchar_t* w) {
  if (!w) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// Releases a COM interface at the end of its scope.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

// A property of a WMI object, or an empty variant when it is absent.
struct Property {
  VARIANT v;
  Property(IWbemClassObject* obj, const wchar_t* name) {
    VariantInit(&v);
    if (FAILED(obj->Get(name, 0, &v, nullptr, nullptr))) VariantInit(&v);
  }
  ~Property() { VariantClear(&v); }
  std::string Text() const { return v.vt == VT_BSTR ? Utf8(v.bstrVal) : std::string(); }
  long long Number() const {
    VARIANT n;
    VariantInit(&n);
    if (FAILED(VariantChangeType(&n, const_cast<VARIANT*>(&v), 0, VT_I8))) return 0;
    return n.llVal;
  }
};

Result<std::vector<CpuInfo>> QueryProcessors() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool uninit = SUCCEEDED(hr);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return Fail(ComError("CoInitializeEx", hr));
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) CoUninitialize();
    }
  } uninitGuard{uninit};
  // Fails harmlessly when the process already set security.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);

  ComPtr<IWbemLocator> locator;
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                        reinterpret_cast<void**>(&locator));
  if (FAILED(hr)) return Fail(ComError("WbemLocator", hr));
  ComPtr<IWbemServices> services;
  hr = locator->ConnectServer(_bstr_t(L"ROOT\\CIMV2"), nullptr, nullptr, nullptr, 0, nullptr,
                              nullptr, &services);
  if (FAILED(hr)) return Fail(ComError("ConnectServer", hr));
  hr = CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                         RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return Fail(ComError("CoSetProxyBlanket", hr));

  ComPtr<IEnumWbemClassObject> rows;
  hr = services->ExecQuery(_bstr_t(L"WQL"),
                           _bstr_t(L"SELECT Manufacturer, Family, NumberOfLogicalProcessors, "
                                   L"Name, MaxClockSpeed, ProcessorId FROM Win32_Processor"),
                           WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rows);
  if (FAILED(hr)) return Fail(ComError("Win32_Processor", hr));

  std::vector<CpuInfo> cpus;
  for (;;) {
    ComPtr<IWbemClassObject> row;
    ULONG got = 0;
    hr = rows->Next(WBEM_INFINITE, 1, &row, &got);
    if (FAILED(hr)) return Fail(ComError("Win32_Processor", hr));
    if (got == 0) break;
    CpuInfo c;
    c.CPU = static_cast<std::int32_t>(cpus.size());
    c.VendorID = Property(row.p, L"Manufacturer").Text();
    c.Family = std::to_string(Property(row.p, L"Family").Number());
    c.PhysicalID = Property(row.p, L"ProcessorId").Text();
    c.Cores = static_cast<std::int32_t>(Property(row.p, L"NumberOfLogicalProcessors").Number());
    c.ModelName = Property(row.p, L"Name").Text();
    c.Mhz = static_cast<double>(Property(row.p, L"MaxClockSpeed").Number());
    cpus.push_back(std::move(c));
  }
  return cpus;
}

Result<std::vector<NetInterface>> ListInterfaces() {
  ULONG size = 15000;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != ERROR_SUCCESS) return Fail(Error::Other(Sprintf("getadaptersaddresses: %d", rc)));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface ifc;
    ifc.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    ifc.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ifc.pointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    out.push_back(std::move(ifc));
  }
  return out;
}

}  // namespace

Result<DevInfo> DeviceInfo() {
  auto cpus = QueryProcessors();
  if (!cpus) return Fail(cpus.error());
  auto interfaces = ListInterfaces();
  if (!interfaces) return Fail(interfaces.error());
  DevInfo info;
  info.Cpu = std::move(*cpus);
  info.Nic = NicsOf(*interfaces);
  return info;
}

}  // namespace mv
