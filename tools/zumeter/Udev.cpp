/*
 * Finds the USB identity behind serial ports through libudev, and turns a usb:VID:PID[:SERIAL]
 * selector into a device path. A selector is split and checked first, then matched against a fresh
 * enumeration of ttys, in which a tty counts only if a USB device sits above it in the device
 * tree. Each lookup creates its own udev context, so nothing is cached between calls. A libudev
 * object that cannot be had gives an empty result or a skipped entry; only the selector code
 * throws its own errors.
 */
#include "Udev.h"

#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "Exit.h"

namespace zumeter {

namespace {

struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
using UdevPtr = std::unique_ptr<udev, UdevFree>;
using DevicePtr = std::unique_ptr<udev_device, UdevFree>;
using EnumPtr = std::unique_ptr<udev_enumerate, UdevFree>;

// An attribute the device lacks comes back as null, from which no std::string may be built, so it
// becomes an empty string.
std::string attr(udev_device* d, const char* name) {
  const char* v = udev_device_get_sysattr_value(d, name);
  return v ? v : "";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The USB device above a tty; the parent belongs to the child, so it is not released here.
std::optional<UsbIdentity> identityOf(udev_device* tty) {
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (!usb) return std::nullopt;
  return UsbIdentity{attr(usb, "idVendor"), attr(usb, "idProduct"), attr(usb, "serial"), attr(usb, "product"),
                     attr(usb, "manufacturer")};
}

}  // namespace

std::optional<UsbIdentity> usbIdentity(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a stable alias of the port works too. Only a character device
  // carries the st_rdev number that the lookup below needs.
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  UdevPtr u(udev_new());
  if (!u) return std::nullopt;
  DevicePtr d(udev_device_new_from_devnum(u.get(), 'c', st.st_rdev));
  if (!d) return std::nullopt;
  return identityOf(d.get());
}

std::vector<SerialAdapter> usbSerialAdapters() {
  std::vector<SerialAdapter> out;
  UdevPtr u(udev_new());
  if (!u) return out;
  EnumPtr e(udev_enumerate_new(u.get()));
  if (!e) return out;
  udev_enumerate_add_match_subsystem(e.get(), "tty");
  udev_enumerate_scan_devices(e.get());
  for (udev_list_entry* it = udev_enumerate_get_list_entry(e.get()); it; it = udev_list_entry_get_next(it)) {
    DevicePtr d(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(it)));
    if (!d) continue;
    const char* node = udev_device_get_devnode(d.get());
    auto id = identityOf(d.get());
    // A tty without a device node or without a USB parent, such as a virtual terminal, is left
    // out.
    if (node && id) out.push_back({node, std::move(*id)});
  }
  // The order is that of plain text, so ttyUSB10 comes before ttyUSB2.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.devnode < b.devnode; });
  return out;
}

std::string resolveUsbSerial(const std::string& selector) {
  // usb:VID:PID[:SERIAL]; the serial may itself hold colons.
  const std::string rest = selector.substr(4);
  const auto c1 = rest.find(':');
  const auto c2 = c1 == std::string::npos ? std::string::npos : rest.find(':', c1 + 1);
  const std::string vid = lower(rest.substr(0, c1));
  // For 0403:6001:A1:B2, c1 is 4 and c2 is 9: the product is the four characters from index 5, and
  // the serial is all after index 9, A1:B2.
  const std::string pid = c1 == std::string::npos ? "" : lower(rest.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1));
  const std::string serial = c2 == std::string::npos ? "" : rest.substr(c2 + 1);
  auto hex4 = [](const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  };
  if (!hex4(vid) || !hex4(pid)) {
    throw fail::badArguments("bad USB selector '" + selector + "'",
                             "write usb:VID:PID or usb:VID:PID:SERIAL with four hex digits each, as 'zumeter ports' shows them");
  }
  std::vector<SerialAdapter> found;
  for (auto& a : usbSerialAdapters()) {
    // Without a serial in the selector, each adapter with these ids matches, and two of them end
    // in the error below.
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
