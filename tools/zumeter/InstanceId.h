#pragma once
// The USB identity in a Windows device instance id, as SetupAPI gives it: USB\VID_10C4&PID_EA60\0001
// from the system's own USB driver, FTDIBUS\VID_0403+PID_6001+A50285BI\0000 from FTDI's. Free of
// Windows headers so that the Linux tests check it too.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace zumeter {

struct InstanceUsb {
  std::string vendorId;  // four hex digits, lower case
  std::string productId;
  std::string serial;  // empty when the id carries none
};

namespace instance_detail {
inline std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The four hex digits after `key` ("VID_"); empty when absent.
inline std::string field(std::string_view id, std::string_view key) {
  const auto at = upper(id).find(key);
  if (at == std::string::npos || id.size() - at < key.size() + 4) return {};
  std::string v(id.substr(at + key.size(), 4));
  if (!std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) return {};
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v;
}

// A serial with '&' in it is one Windows made up for a device without one (or an interface of a
// composite device), not the device's own.
inline std::string ownSerial(std::string_view s) {
  // std::find, not s.find: GCC 12 for mingw, inlining this into usbFromInstanceId, takes the memchr
  // behind s.find for one of SIZE_MAX bytes and fails the build with -Wstringop-overread.
  return std::find(s.begin(), s.end(), '&') == s.end() ? std::string(s) : std::string();
}
}  // namespace instance_detail

// Nothing when the id names no vendor and product.
inline std::optional<InstanceUsb> usbFromInstanceId(std::string_view id) {
  using namespace instance_detail;
  InstanceUsb usb{field(id, "VID_"), field(id, "PID_"), ""};
  if (usb.vendorId.empty() || usb.productId.empty()) return std::nullopt;
  const std::string bus = upper(id.substr(0, id.find('\\')));
  const auto first = id.find('\\');
  if (first == std::string_view::npos) return usb;
  if (bus == "USB") {
    // USB\VID_x&PID_y\SERIAL
    const auto last = id.rfind('\\');
    if (last > first) usb.serial = ownSerial(id.substr(last + 1));
  } else if (bus == "FTDIBUS") {
    // FTDIBUS\VID_x+PID_y+SERIAL\0000
    const auto end = id.find('\\', first + 1);
    const std::string_view device = id.substr(first + 1, end == std::string_view::npos ? end : end - first - 1);
    const auto p1 = device.find('+');
    const auto p2 = p1 == std::string_view::npos ? p1 : device.find('+', p1 + 1);
    if (p2 != std::string_view::npos) usb.serial = ownSerial(device.substr(p2 + 1));
  }
  return usb;
}

}  // namespace zumeter
