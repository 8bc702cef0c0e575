#pragma once
// What the Windows doctor makes of what the system says about a COM port: its USB identity, whether
// another program holds it, its FTDI latency timer. Free of Windows headers so that the Linux tests
// check it too; doctor/windows/Doctor.cpp asks the system.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../InstanceId.h"
#include "../Findings.h"

namespace zumeter::doctor {

// How an exclusive open of the port went.
enum class PortOpen { Free, Held, Missing, Failed };

// A COM port as SetupAPI and the registry describe it; a port only the DOS device names know
// (a virtual or remapped one) has no device entry and leaves the strings empty.
struct ComPort {
  std::string name;          // COM3
  std::string friendlyName;  // USB Serial Port (COM3)
  std::string manufacturer;
  std::string instanceId;  // FTDIBUS\VID_0403+PID_6001+A50285BI\0000
  std::string service;     // the driver: FTSER2K, usbser, Serial
  std::string target;      // the device the name leads to: \Device\VCP0
  PortOpen open = PortOpen::Free;
  std::string openError;                 // the system's words when the open failed otherwise
  bool latencyRead = false;              // the device has a LatencyTimer value
  std::optional<std::uint32_t> latency;  // in ms, when it is a number
};

constexpr std::uint32_t kDefaultFtdiLatencyMs = 16;
// The registry's value types, as winnt.h numbers them.
constexpr std::uint32_t kRegDword = 4;

// A REG_DWORD's value (four bytes, little-endian); nothing for any other type or size.
inline std::optional<std::uint32_t> registryDword(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
  if (type != kRegDword || bytes.size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The number of COMn (case aside); nothing for other names.
inline std::optional<int> comNumber(std::string_view name) {
  if (name.size() < 4 || name.size() > 6) return std::nullopt;
  std::string head(name.substr(0, 3));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (head != "COM" || name[3] == '0') return std::nullopt;
  int n = 0;
  for (const char c : name.substr(3)) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 256 ? std::optional<int>(n) : std::nullopt;
}

// FTDI's own driver (FTSER2K on the FTDIBUS bus) keeps a latency timer, 16 ms unless set.
inline bool ftdiDriver(const ComPort& p) {
  std::string s = p.service;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string id = p.instanceId.substr(0, 8);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s == "FTSER2K" || id == "FTDIBUS\\";
}

inline std::vector<Finding> portFindings(const ComPort& p) {
  std::vector<Finding> out;
  const auto usb = usbFromInstanceId(p.instanceId);
  std::string what;
  if (usb) {
    what = "USB " + usb->vendorId + ":" + usb->productId;
    if (!p.manufacturer.empty() || !p.friendlyName.empty())
      what +=
          " (" + p.manufacturer + (p.manufacturer.empty() || p.friendlyName.empty() ? "" : " ") + p.friendlyName + ")";
    if (!usb->serial.empty()) what += ", serial number " + usb->serial;
  } else if (!p.instanceId.empty()) {
    what = p.friendlyName.empty() ? "a port without USB identity" : p.friendlyName;
  } else {
    what = "a COM port without a device entry (virtual, or mapped by the system)";
  }
  if (!p.service.empty()) what += ", driver " + p.service;
  const std::string selector =
      usb ? "usb:" + usb->vendorId + ":" + usb->productId + (usb->serial.empty() ? "" : ":" + usb->serial) : "";
  out.push_back({Status::Ok, "serial", p.name, what, selector.empty() ? "" : "name it with --device " + selector});

  switch (p.open) {
    case PortOpen::Free:
      break;
    case PortOpen::Held:
      out.push_back({Status::Fail, "busy", p.name,
                     "held open by another program; the meter link opens a port for one program only",
                     "close terminal programs and other meter software" +
                         (p.target.empty() ? std::string()
                                           : " (Resource Monitor, CPU, Associated Handles: search for " + p.target +
                                                 " names the program)")});
      break;
    case PortOpen::Missing:
      out.push_back({Status::Warn, "busy", p.name, "listed, but it does not open: the device has gone",
                     "plug the adapter in again"});
      break;
    case PortOpen::Failed:
      out.push_back(
          {Status::Warn, "busy", p.name, "does not open" + (p.openError.empty() ? "" : ": " + p.openError), ""});
      break;
  }

  if (ftdiDriver(p) || p.latencyRead) {
    // The driver's own default stands while the value is absent.
    const std::optional<std::uint32_t> ms = p.latencyRead ? p.latency : kDefaultFtdiLatencyMs;
    if (!ms) {
      out.push_back({Status::Warn, "latency", p.name, "the FTDI latency timer setting is not a number",
                     "set it in Device Manager: the port's Properties, Port Settings, Advanced, Latency Timer"});
    } else if (*ms > 1) {
      const std::string n = std::to_string(*ms);
      out.push_back({Status::Warn, "latency", p.name,
                     "the FTDI latency timer is " + n + " ms" + (*ms == kDefaultFtdiLatencyMs ? " (the default)" : "") +
                         ": up to " + n + " ms more on every exchange",
                     "set it to 1 in Device Manager: the port's Properties, Port Settings, Advanced, Latency Timer "
                     "(msec); it is kept in the registry as LatencyTimer under the device's Device Parameters"});
    } else {
      out.push_back({Status::Ok, "latency", p.name, "the FTDI latency timer is " + std::to_string(*ms) + " ms", ""});
    }
  }
  return out;
}

// Every port's findings in COM order (COM2 before COM10), or the one that says there are none.
inline std::vector<Finding> serialFindings(std::vector<ComPort> ports) {
  std::sort(ports.begin(), ports.end(), [](const ComPort& a, const ComPort& b) {
    return comNumber(a.name).value_or(0) < comNumber(b.name).value_or(0);
  });
  std::vector<Finding> out;
  for (const auto& p : ports) {
    auto f = portFindings(p);
    out.insert(out.end(), f.begin(), f.end());
  }
  if (ports.empty())
    out.push_back({Status::Warn, "serial", "", "no COM ports",
                   "plug in the meter's USB-serial adapter (then run 'zumeter doctor' again); Device Manager shows "
                   "an adapter without its driver under Other devices"});
  return out;
}

}  // namespace zumeter::doctor
