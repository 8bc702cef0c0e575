/*
 * Walks the Ports class devices present in the system and turns each into a record of UTF-8
 * strings plus the raw latency setting. Identity and descriptions come from the device information
 * set, the port name and latency from the device's registry key. A detail that cannot be read
 * stays empty, and the device is still listed.
 */
#include "PortsClass.h"

// windows.h first: setupapi.h needs its types.
#include <windows.h>
// clang-format off: keep after windows.h
#include <setupapi.h>
// clang-format on

namespace zumeter::windows {

namespace {

// The Ports (COM & LPT) device setup class.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD what) {
  wchar_t buf[512] = {};
  // One wchar_t is held back, so the zeroed buffer always ends in a zero. A longer text fails the
  // call and comes back empty, not cut.
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &dev, what, nullptr, reinterpret_cast<BYTE*>(buf),
                                           sizeof buf - sizeof(wchar_t), nullptr))
    return {};
  return utf8(buf);
}

// A value of the device's hardware key (Device Parameters): its type and bytes, or nothing.
std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> value(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > 4096)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  if (::RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  // The second query sets size to what it really wrote, which may be less than first reported.
  bytes.resize(size);
  return std::make_pair(static_cast<std::uint32_t>(type), std::move(bytes));
}

}  // namespace

std::string utf8(const wchar_t* w, int length) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, length, s.data(), n, nullptr, nullptr);
  // With -1 the count includes the zero: COM3 gives n = 5, cut to 4. With an explicit length of 4,
  // n is 4 and nothing is dropped.
  if (length < 0) s.pop_back();  // the terminating zero
  return s;
}

std::vector<PortsClassDevice> portsClassDevices() {
  std::vector<PortsClassDevice> out;
  HDEVINFO set = ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA dev{};
  // SetupAPI rejects the structure unless its size is set before the first call.
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    PortsClassDevice d;
    wchar_t id[512] = {};
    if (::SetupDiGetDeviceInstanceIdW(set, &dev, id, 511, nullptr)) d.instanceId = utf8(id);
    d.friendlyName = property(set, dev, SPDRP_FRIENDLYNAME);
    d.description = property(set, dev, SPDRP_DEVICEDESC);
    d.manufacturer = property(set, dev, SPDRP_MFG);
    d.service = property(set, dev, SPDRP_SERVICE);
    HKEY key = ::SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key != INVALID_HANDLE_VALUE) {
      // Registry strings need not be zero-terminated, so wcsnlen is bounded by the stored size: 10
      // bytes allow at most 5 units.
      if (const auto name = value(key, L"PortName"); name && name->first == REG_SZ && name->second.size() >= 2) {
        const auto* text = reinterpret_cast<const wchar_t*>(name->second.data());
        d.portName = utf8(text, static_cast<int>(wcsnlen(text, name->second.size() / sizeof(wchar_t))));
      }
      d.latencyTimer = value(key, L"LatencyTimer");
      ::RegCloseKey(key);
    }
    out.push_back(std::move(d));
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return out;
}

}  // namespace zumeter::windows
