// usb:VID:PID[:SERIAL] selectors, matched against the adapters the system lists (Udev.h).

#include <algorithm>
#include <cctype>

#include "Exit.h"
#include "Udev.h"

namespace zumeter {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

// Parses the selector, filters a fresh list of adapters and returns a path only when exactly one
// is left. The first four characters are dropped unread, so the caller must pass a string that
// starts with usb:.
std::string resolveUsbSerial(const std::string& selector) {
  // usb:VID:PID[:SERIAL]; the serial may itself hold colons.
  const std::string rest = selector.substr(4);
  const auto c1 = rest.find(':');
  const auto c2 = c1 == std::string::npos ? std::string::npos : rest.find(':', c1 + 1);
  const std::string vid = lower(rest.substr(0, c1));
  // Without a second colon c2 is npos, which as a length means the rest of the string. For
  // 0403:6001:A1, c1 is 4 and c2 is 9, so four characters from index 5 give 6001.
  const std::string pid =
      c1 == std::string::npos ? "" : lower(rest.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1));
  const std::string serial = c2 == std::string::npos ? "" : rest.substr(c2 + 1);
  auto hex4 = [](const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  };
  if (!hex4(vid) || !hex4(pid)) {
    throw fail::badArguments(
        "bad USB selector '" + selector + "'",
        "write usb:VID:PID or usb:VID:PID:SERIAL with four hex digits each, as 'zumeter ports' shows them");
  }
  std::vector<SerialAdapter> found;
  for (auto& a : usbSerialAdapters()) {
    // The ids compare in lower case on both sides, the serial exactly as typed.
    if (lower(a.usb.vendorId) == vid && lower(a.usb.productId) == pid && (serial.empty() || a.usb.serial == serial)) {
      found.push_back(std::move(a));
    }
  }
  if (found.empty()) {
    throw fail::usbAdapterMissing(selector);
  }
  if (found.size() > 1) {
    throw fail::badArguments(std::to_string(found.size()) + " adapters match " + selector,
                             "add the serial number: usb:" + vid + ":" + pid + ":" + found.front().usb.serial);
  }
  return found.front().devnode;
}

}  // namespace zumeter
