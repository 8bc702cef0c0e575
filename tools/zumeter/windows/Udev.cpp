// USB-serial adapters as SetupAPI lists them: the Ports class, each with its COM name and the USB
// identity in its device instance id (USB\VID_10C4&PID_EA60\0001).

#include "Udev.h"

// windows.h first: setupapi.h needs its types.
#include <windows.h>
// clang-format off: keep after windows.h
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cctype>

#include "Device.h"

namespace zumeter {

namespace {

// The Ports (COM & LPT) device setup class.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The four hex digits after `key` ("VID_"), as the system writes them; empty when absent.
std::string field(const std::string& id, const char* key) {
  const auto at = upper(id).find(key);
  if (at == std::string::npos || at + 4 + 4 > id.size()) return {};
  const std::string v = id.substr(at + 4, 4);
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }) ? lower(v) : "";
}

std::string property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD what) {
  char buf[512] = {};
  if (!::SetupDiGetDeviceRegistryPropertyA(set, &dev, what, nullptr, reinterpret_cast<BYTE*>(buf), sizeof buf - 1,
                                           nullptr))
    return {};
  return buf;
}

std::string portName(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  HKEY key = ::SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  char buf[64] = {};
  DWORD size = sizeof buf - 1;
  DWORD type = 0;
  const bool ok =
      ::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      type == REG_SZ;
  ::RegCloseKey(key);
  return ok ? buf : "";
}

}  // namespace

std::vector<SerialAdapter> usbSerialAdapters() {
  std::vector<SerialAdapter> out;
  HDEVINFO set = ::SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    char idBuf[512] = {};
    if (!::SetupDiGetDeviceInstanceIdA(set, &dev, idBuf, sizeof idBuf - 1, nullptr)) continue;
    const std::string id = idBuf;
    UsbIdentity usb{field(id, "VID_"), field(id, "PID_"), "", property(set, dev, SPDRP_DEVICEDESC),
                    property(set, dev, SPDRP_MFG)};
    const std::string name = portName(set, dev);
    if (usb.vendorId.empty() || usb.productId.empty() || name.empty()) continue;
    // USB\VID_x&PID_y\SERIAL; a serial with '&' in it is one Windows made up for a device without one.
    if (upper(id).rfind("USB\\", 0) == 0) {
      const auto last = id.rfind('\\');
      const std::string serial = id.substr(last + 1);
      if (last > 4 && serial.find('&') == std::string::npos) usb.serial = serial;
    }
    out.push_back({R"(\\.\)" + upper(name), std::move(usb)});
  }
  ::SetupDiDestroyDeviceInfoList(set);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.devnode < b.devnode; });
  return out;
}

std::optional<UsbIdentity> usbIdentity(const std::string& path) {
  const std::string device = canonicalDevice(path);
  if (device.empty()) return std::nullopt;
  for (auto& a : usbSerialAdapters()) {
    if (a.devnode == device) return std::move(a.usb);
  }
  return std::nullopt;
}

}  // namespace zumeter
