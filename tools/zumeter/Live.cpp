// find, ports, read and set: identity, the machine's serial ports, and the live values.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "Arguments.h"
#include "Commands.h"
#include "Exit.h"
#include "Udev.h"

namespace zumeter {

namespace {

constexpr int kPortCount = ZURS232::kPortCount;
// The library sends no wavelength change that is this close to the one in use.
constexpr double kWavelengthTolerance = 5.0;

std::string firmwareText(std::int32_t v) {
  if (v <= 0) return "unknown";
  const int minor = v % 100;
  return std::to_string(v / 100) + "." + (minor < 10 ? "0" : "") + std::to_string(minor);
}

std::int32_t firmwareVersion(ToolMeter& m) {
  std::lock_guard lock(tavo::netMeter::mut1);
  return m.GetFirmwareVersion();
}

Record identity(Session& s) {
  auto& m = s.meter();
  Record r;
  r.push_back({"found_at", "Found at", s.where(), ""});
  r.push_back({"port", "Port", s.port(), ""});
  r.push_back({"device", "Device", s.devicePath(), ""});
  r.push_back({"instrument_type", "Instrument type", m.InstrumentType(), ""});
  r.push_back({"serial_number", "Serial number", static_cast<std::int64_t>(m.LocalSerialNo(false)), ""});
  r.push_back({"firmware_version", "Firmware version", firmwareText(firmwareVersion(m)), ""});
  r.push_back({"return_loss_supported", "Return loss", m.SupportReturnLoss(), ""});
  return r;
}

json wavelengthList(ToolMeter& m, std::uint8_t count) {
  json list = json::array();
  for (std::uint8_t id = 1; id != 0 && id <= count; ++id) list.push_back(m.Wavelength(id));
  return list;
}

}  // namespace

void runFind(Session& s, std::ostream& out) {
  s.connect();
  const Record r = identity(s);
  s.check("reading its identity");
  print(out, r, s.options().format);
}

void runPorts(Session& s, std::ostream& out) {
  Table t;
  t.columns = {{"port", "PORT"},          {"device", "DEVICE"},   {"exists", "EXISTS"},
               {"vendor_id", "VID"},      {"product_id", "PID"},  {"serial", "SERIAL"},
               {"product", "PRODUCT"},    {"manufacturer", "MANUFACTURER"}};
  t.hideEmptyColumns = false;
  std::vector<std::string> mapped;
  auto addRow = [&](json port, const std::string& path) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const auto usb = exists ? usbIdentity(path) : std::nullopt;
    auto text = [](const std::string& v) { return v.empty() ? json() : json(v); };
    t.rows.push_back({std::move(port), path, exists, usb ? text(usb->vendorId) : json(), usb ? text(usb->productId) : json(),
                      usb ? text(usb->serial) : json(), usb ? text(usb->product) : json(),
                      usb ? text(usb->manufacturer) : json()});
    char real[4096];
    if (exists && ::realpath(path.c_str(), real)) mapped.emplace_back(real);
  };
  for (int p = 0; p < kPortCount; ++p) {
    const std::string path = ZURS232::RS232::DevicePath(p);
    if (path.rfind("zumeter-", 0) == 0) continue;  // kept out of the search by --device, --port or --simulate
    addRow(p, path);
  }
  // Adapters no port number reaches can still be named with --device usb:VID:PID.
  for (const auto& a : usbSerialAdapters()) {
    if (std::find(mapped.begin(), mapped.end(), a.devnode) == mapped.end()) addRow(json(), a.devnode);
  }
  if (s.options().format == Format::Json) {
    out << json{{"ports", t.toJson()}}.dump(2) << "\n";
  } else {
    print(out, t, s.options().format);
  }
}

void runRead(Session& s, std::ostream& out) {
  s.connect();
  auto& m = s.meter();
  Record r;
  // Grouped by the meter's function group: each change of group costs a pause on the instrument.
  const std::uint8_t count = m.NumberOfWavelengths();
  r.push_back({"wavelength_nm", "Wavelength", m.Wavelength(), "nm", 0});
  r.push_back({"wavelength_count", "Wavelengths", count, ""});
  r.push_back({"wavelengths_nm", "Wavelengths available", wavelengthList(m, count), "nm", 0});
  r.push_back({"power_dbm", "Power", m.Power(), "dBm"});
  r.push_back({"reference_dbm", "Reference", m.Reference(), "dBm"});
  r.push_back({"relative_mode", "Relative mode", m.RelativeMode(), "", 0, true});
  r.push_back({"hold", "Hold", m.Hold(), "", 0, true});
  r.push_back({"tone", "Tone", m.ToneDetect(), "", 0});
  r.push_back({"autotest_mode", "Auto-test mode", m.AutoTestMode(), "", 0, true});
  r.push_back({"autotest_two_way_mode", "Two-way auto-test mode", m.AutoTestTwoWayMode(), "", 0, true});
  const std::uint8_t devices = m.DeviceCount();
  json sourceList = json::array();
  for (unsigned d = 0; d < devices; ++d) sourceList.push_back(m.DeviceWavelength(static_cast<std::uint8_t>(d)));
  r.push_back({"source_devices", "Light-source devices", devices, ""});
  r.push_back({"source_wavelengths_nm", "Light-source wavelengths", sourceList, "nm", 0});
  const std::uint8_t current = m.CurrentDevice();
  r.push_back({"source_device", "Light source in use", current == 0 ? json() : json(current), ""});
  r.push_back({"source_wavelength_nm", "Light-source wavelength", current == 0 ? json() : json(m.DeviceWavelength()), "nm", 0});
  const bool rl = m.SupportReturnLoss();
  r.push_back({"return_loss_supported", "Return loss supported", rl, ""});
  r.push_back({"return_loss_mode", "Return-loss mode", m.ReturnLossMode(), "", 0, true});
  r.push_back({"return_loss_db", "Return loss", rl ? json(m.ReturnLoss()) : json(), "dB"});
  s.check("reading the live values");
  print(out, r, s.options().format);
}

void runSet(Session& s, const SetOptions& o, std::ostream& out) {
  // Values the instrument cannot hold exactly are refused before anything is sent.
  const std::string& q = o.quantity;
  const SetValue v = checkSetValue(q, o.value);
  const double wanted = v.number;

  s.connect();
  auto& m = s.meter();
  Record r;
  auto refuse = [&](const std::string& kept, const std::string& hint) {
    s.check("setting the " + q);
    throw fail::valueRejected("the meter did not take " + q + " " + o.value + " (it reads " + kept + ")", hint);
  };
  if (q == "wavelength") {
    if (v.step == 0) {
      // Another wavelength would be taken or ignored by the meter, so it is not sent.
      const json list = wavelengthList(m, m.NumberOfWavelengths());
      if (std::find(list.begin(), list.end(), json(wanted)) == list.end()) {
        s.check("reading the wavelengths");
        throw fail::valueRejected("the meter does not measure at " + o.value + " nm",
                                  "it measures at " + formatValue(list, 0) + " nm");
      }
    }
    if (v.step > 0) m.WavelengthUp();
    else if (v.step < 0) m.WavelengthDown();
    else m.Wavelength(wanted);
    const double now = m.Wavelength();
    if (v.step == 0 && std::fabs(now - wanted) >= kWavelengthTolerance) {
      const json list = wavelengthList(m, m.NumberOfWavelengths());
      refuse(formatValue(now, 0) + " nm", "it measures at " + formatValue(list, 0) + " nm");
    }
    r.push_back({"wavelength_nm", "Wavelength", now, "nm", 0});
  } else if (q == "reference") {
    m.Reference(wanted);
    const double now = m.Reference();
    if (std::fabs(now - wanted) > 0.005) refuse(formatValue(now, 2) + " dBm", "try again");
    r.push_back({"reference_dbm", "Reference", now, "dBm"});
  } else if (q == "relative") {
    m.RelativeMode(v.on);
    const bool now = m.RelativeMode();
    if (now != v.on) refuse(now ? "on" : "off", "try again; the meter may be in a mode that locks it");
    r.push_back({"relative_mode", "Relative mode", now, "", 0, true});
  } else if (q == "hold") {
    m.Hold(v.on);
    const bool now = m.Hold();
    if (now != v.on) refuse(now ? "on" : "off", "try again; the meter may be in a mode that locks it");
    r.push_back({"hold", "Hold", now, "", 0, true});
  } else if (q == "source") {
    const std::uint8_t devices = m.DeviceCount();
    if (wanted < 1 || wanted > devices || wanted != std::floor(wanted)) {
      s.check("reading the light-source devices");
      throw fail::valueRejected("the meter has no light-source device " + o.value,
                                devices == 0 ? "it reports no light source" : "give a device from 1 to " + std::to_string(devices));
    }
    m.CurrentDevice(static_cast<std::uint8_t>(wanted));
    const std::uint8_t now = m.CurrentDevice();
    if (now != wanted) refuse(std::to_string(now), "try again");
    r.push_back({"source_device", "Light source in use", now, ""});
    r.push_back({"source_wavelength_nm", "Light-source wavelength", m.DeviceWavelength(), "nm", 0});
  } else if (q == "return-loss") {
    if (v.on && !m.SupportReturnLoss()) {
      s.check("reading the meter's capabilities");
      throw fail::valueRejected("this meter has no return-loss function", "use a model with return loss");
    }
    m.ReturnLossMode(v.on);
    const bool now = m.ReturnLossMode();
    if (now != v.on) refuse(now ? "on" : "off", "try again");
    r.push_back({"return_loss_mode", "Return-loss mode", now, "", 0, true});
  }
  s.check("setting the " + q);
  print(out, r, s.options().format);
}

}  // namespace zumeter
