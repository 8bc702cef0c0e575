/*
 * Looks up, through libudev, which USB device stands behind a serial port. One entry point starts
 * from a path and goes by the device number behind it; the other walks the tty subsystem and keeps
 * the ports that have a USB device above them. Both end in identityOf, and unique_ptrs with
 * UdevFree give back the libudev references.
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

// libudev gives null for an attribute the device does not have, such as a serial; that becomes an
// empty string here.
std::string attr(udev_device* d, const char* name) {
  const char* v = udev_device_get_sysattr_value(d, name);
  return v ? v : "";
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
  // stat follows symbolic links, so a link to the port gives the same device number as the port
  // itself.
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
    // A tty without a USB parent or a device node is left out.
    if (node && id) out.push_back({node, std::move(*id)});
  }
  // Sorted by node, so the order does not hang on the scan.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.devnode < b.devnode; });
  return out;
}

}  // namespace zumeter
