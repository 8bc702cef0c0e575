#pragma once
// The devices of SetupAPI's Ports class, as `ports`, the usb: selector and the doctor read them.
// Windows only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zumeter::windows {

struct PortsClassDevice {
  std::string portName;  // COM3 as the device key writes it; empty when it has none (or no key)
  std::string instanceId;
  std::string friendlyName;  // USB Serial Port (COM3)
  std::string description;   // the device description, SPDRP_DEVICEDESC
  std::string manufacturer;
  std::string service;  // the driver
  // The device key's LatencyTimer: its registry type and bytes, when there is one.
  std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> latencyTimer;
};

std::vector<PortsClassDevice> portsClassDevices();

// UTF-16 from the system as UTF-8; `length` -1 for a zero-terminated text.
std::string utf8(const wchar_t* w, int length = -1);

}  // namespace zumeter::windows
