// USB-serial adapters as SetupAPI lists them: the Ports class, each with its COM name and the USB
// identity in its device instance id (InstanceId.h).

#include "Udev.h"

#include <algorithm>
#include <cctype>

#include "Device.h"
#include "InstanceId.h"
#include "windows/PortsClass.h"

namespace zumeter {

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::vector<SerialAdapter> usbSerialAdapters() {
  std::vector<SerialAdapter> out;
  for (auto& d : windows::portsClassDevices()) {
    const auto ids = usbFromInstanceId(d.instanceId);
    if (!ids || d.portName.empty()) continue;
    UsbIdentity usb{ids->vendorId, ids->productId, ids->serial, std::move(d.description), std::move(d.manufacturer)};
    out.push_back({R"(\\.\)" + upper(d.portName), std::move(usb)});
  }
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
