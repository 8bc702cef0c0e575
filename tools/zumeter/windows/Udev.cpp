// USB-serial adapters as SetupAPI lists them: the Ports class, each with its COM name and the USB
// identity in its device instance id (InstanceId.h).

#include "Udev.h"

// windows.h first: setupapi.h needs its types.
#include <windows.h>
// clang-format off: keep after windows.h
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cctype>

#include "Device.h"
#include "InstanceId.h"

namespace zumeter {

namespace {

// The Ports (COM & LPT) device setup class.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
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
    const auto ids = usbFromInstanceId(idBuf);
    const std::string name = portName(set, dev);
    if (!ids || name.empty()) continue;
    UsbIdentity usb{ids->vendorId, ids->productId, ids->serial, property(set, dev, SPDRP_DEVICEDESC),
                    property(set, dev, SPDRP_MFG)};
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
