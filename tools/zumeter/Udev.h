#pragma once
// What the system knows of serial devices: for a USB-serial adapter its USB identity (libudev on
// Linux, SetupAPI on Windows).

#include <optional>
#include <string>
#include <vector>

namespace zumeter {

struct UsbIdentity {
  std::string vendorId;  // four hex digits, as the system writes them
  std::string productId;
  std::string serial;
  std::string product;
  std::string manufacturer;
};

struct SerialAdapter {
  std::string devnode;  // /dev/ttyUSB0
  UsbIdentity usb;
};

// The USB identity of the adapter behind a device path (symbolic links followed), if it is one.
std::optional<UsbIdentity> usbIdentity(const std::string& path);
// Every tty the system has whose parent is a USB device.
std::vector<SerialAdapter> usbSerialAdapters();
// Resolves usb:VID:PID[:SERIAL] to a device path; throws ToolError (bad selector, no adapter,
// several adapters without a serial to choose).
std::string resolveUsbSerial(const std::string& selector);

}  // namespace zumeter
