// find, ports, read and set: identity, the machine's serial ports, and the live values.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <type_traits>

#include "Arguments.h"
#include "Commands.h"
#include "Device.h"
#include "Exit.h"
#include "Meters.h"
#include "Results.h"
#include "Udev.h"
#include "ZUDrvNet/ports/RS232.h"

namespace zumeter {

namespace {

constexpr int kPortCount = ZURS232::kPortCount;
// The library sends no wavelength change that is this close to the one in use.
constexpr double kWavelengthTolerance = 5.0;

// The number holds major * 100 + minor. The minor part is padded to two digits, so 105 becomes
// "1.05" and is not confused with 150, "1.50". Zero and negative numbers carry no version and read
// "unknown".
std::string firmwareText(std::int32_t v) {
  if (v <= 0) return "unknown";
  const int minor = v % 100;
  return std::to_string(v / 100) + "." + (minor < 10 ? "0" : "") + std::to_string(minor);
}

}  // namespace

// The identity is asked for once, and `field` picks each value out of that one result through
// `res.take`, so a failed request reaches `res` by the same route for every field. The location
// rows come from the session and need no answer from the meter.
Record identityRecord(Session& s, std::size_t i, Results& res) {
  const auto id = s.meter(i).identity();
  auto field = [&](auto get) { return res.take(id, [&](const zudrv::Identity& i) { return json(get(i)); }); };
  Record r;
  r.push_back({"found_at", "Found at", s.where(i), ""});
  r.push_back({"port", "Port", s.port(i), ""});
  r.push_back({"device", "Device", s.devicePath(i), ""});
  r.push_back({"instrument_type", "Instrument type", field([](const auto& i) { return i.instrument_type; }), ""});
  r.push_back({"serial_number", "Serial number", field([](const auto& i) { return i.serial_number; }), ""});
  r.push_back({"firmware_version", "Firmware version",
               field([](const auto& i) { return firmwareText(i.firmware_version); }), ""});
  r.push_back(
      {"return_loss_supported", "Return loss", field([](const auto& i) { return i.return_loss_supported; }), ""});
  return r;
}

namespace {

// Keeps the order of the meter's list, and an empty list gives an empty array rather than null.
json nmList(const std::vector<zudrv::Nm>& list) {
  json out = json::array();
  for (const auto& w : list) out.push_back(w.nm);
  return out;
}

}  // namespace

// With `all` the session connects every meter that answers, otherwise it settles for what
// connect() finds. The records are printed before endWithFailures is called, so what was read is
// out before failures decide how the command ends.
void runFind(Session& s, const FindOptions& o, std::ostream& out) {
  if (o.all)
    s.connectAll();
  else
    s.connect();
  const auto shown = eachMeter<Record>(s, "while reading its identity",
                                       [&](std::size_t i, Results& res) { return identityRecord(s, i, res); });
  printRecords(out, s, shown, o.all);
  endWithFailures(s, shown);
}

void runPorts(Session& s, std::ostream& out) {
  Table t;
  t.columns = {{"port", "PORT"},      {"device", "DEVICE"}, {"exists", "EXISTS"},   {"vendor_id", "VID"},
               {"product_id", "PID"}, {"serial", "SERIAL"}, {"product", "PRODUCT"}, {"manufacturer", "MANUFACTURER"}};
  // Keeps the columns fixed even when no adapter reports, say, a serial number.
  t.hideEmptyColumns = false;
  // Resolved paths of the ports listed so far. The adapter loop below compares against them to
  // avoid listing one device twice.
  std::vector<std::string> mapped;
  auto addRow = [&](json port, const std::string& path) {
    // A port the run serves through a transport of its own (--simulate's loopback) is there too.
    const bool served = port.is_number() && ZURS232::RS232::TransportOf(port.get<int>());
    // A served port counts as present without asking the system, since its path need not name a
    // real device. Paths that do not exist are not looked up for a USB identity.
    const bool exists = served || deviceExists(path);
    const auto usb = exists ? usbIdentity(path) : std::nullopt;
    // An empty string becomes null, so a property the adapter does not report looks the same as
    // one on a port without USB identity.
    auto text = [](const std::string& v) { return v.empty() ? json() : json(v); };
    // Cells match `t.columns` by position, so a new column needs its cell at the same place here.
    // `port` is moved away in this statement; `served` has to be worked out before it.
    t.rows.push_back({std::move(port), path, exists, usb ? text(usb->vendorId) : json(),
                      usb ? text(usb->productId) : json(), usb ? text(usb->serial) : json(),
                      usb ? text(usb->product) : json(), usb ? text(usb->manufacturer) : json()});
    if (const auto real = exists ? canonicalDevice(path) : std::string(); !real.empty()) mapped.push_back(real);
  };
  // --device, --port and --simulate keep every other port out of the run, so it shows only theirs.
  const std::vector<int> named = s.namedPorts();
  for (int p = 0; p < kPortCount; ++p) {
    // An empty `named` means no restriction, and every port number gets a row, even where its
    // device is missing.
    if (named.empty() || std::find(named.begin(), named.end(), p) != named.end())
      addRow(p, ZURS232::RS232::DevicePath(p));
  }
  // Adapters no port number reaches can still be named with --device usb:VID:PID.
  for (const auto& a : named.empty() ? usbSerialAdapters() : std::vector<SerialAdapter>{}) {
    // Named as the port rows name a device (\\.\COM5 and COM5 are one port).
    const std::string real = canonicalDevice(a.devnode);
    // An adapter whose path cannot be resolved is still listed, under the name the system gave.
    const std::string& shownAs = real.empty() ? a.devnode : real;
    // The null port marks a device without a port number. It also makes `served` false in addRow,
    // so such a row depends on deviceExists.
    if (std::find(mapped.begin(), mapped.end(), shownAs) == mapped.end()) addRow(json(), shownAs);
  }
  if (s.options().format == Format::Json) {
    out << json{{"ports", t.toJson()}}.dump(2) << "\n";
  } else {
    print(out, t, s.options().format);
  }
}

// Reads the values one after another into a record, each passing through `res.take`, which deals
// with a failed result. The order of the calls is deliberate: moving a read to a place among
// unrelated ones can add group changes and slow the command down.
Record liveValues(zudrv::Meter& m, Results& res) {
  auto value = [](const auto& v) { return json(v); };
  Record r;
  // Grouped by the meter's function group: each change of group costs a pause on the instrument.
  const auto wavelengths = m.wavelengths();
  r.push_back({"wavelength_nm", "Wavelength", res.take(m.wavelength(), nm), "nm", 0});
  // Count and list come from the one `wavelengths` result, so they agree and the meter is asked
  // once.
  r.push_back(
      {"wavelength_count", "Wavelengths", res.take(wavelengths, [](const auto& l) { return json(l.size()); }), ""});
  r.push_back({"wavelengths_nm", "Wavelengths available", res.take(wavelengths, nmList), "nm", 0});
  r.push_back({"power_dbm", "Power", res.take(m.power(), [](const auto& p) { return json(p.value.dbm); }), "dBm"});
  r.push_back({"reference_dbm", "Reference", res.take(m.reference(), dbm), "dBm"});
  r.push_back({"relative_mode", "Relative mode", res.take(m.relative_mode(), value), "", 0, true});
  r.push_back({"hold", "Hold", res.take(m.hold(), value), "", 0, true});
  // The tone is optional: a successful read without a tone gives null, which is not a failure.
  r.push_back({"tone", "Tone", res.take(m.tone(), [](const auto& t) { return t ? json(*t) : json(); }), "", 0});
  r.push_back({"autotest_mode", "Auto-test mode", res.take(m.autotest_mode(), value), "", 0, true});
  r.push_back(
      {"autotest_two_way_mode", "Two-way auto-test mode", res.take(m.two_way_autotest_mode(), value), "", 0, true});
  const auto sources = m.sources();
  r.push_back(
      {"source_devices", "Light-source devices", res.take(sources, [](const auto& l) { return json(l.size()); }), ""});
  r.push_back({"source_wavelengths_nm", "Light-source wavelengths", res.take(sources, nmList), "nm", 0});
  const auto current = m.current_source();
  r.push_back({"source_device", "Light source in use",
               res.take(current, [](const auto& d) { return d ? json(*d) : json(); }), ""});
  json sourceNm;
  // Three things must hold before the lookup: the read succeeded, a source is in use, and the list
  // of sources was read. If one is missing, the wavelength stays null and no further failure is
  // noted here.
  if (current && *current && sources) {
    // Device numbers start at 1 and the list at 0, so device 2 reads entry 1. A 0, or a 3 with two
    // sources, would index outside the list; it is noted as a bad reply instead.
    if (**current >= 1 && **current <= sources->size())
      sourceNm = (*sources)[**current - 1].nm;
    else
      res.note(zudrv::Error(zudrv::ErrorKind::BadReply, "the meter names light source " + std::to_string(**current) +
                                                            " of " + std::to_string(sources->size())));
  }
  r.push_back({"source_wavelength_nm", "Light-source wavelength", sourceNm, "nm", 0});
  const auto rl = m.return_loss_supported();
  r.push_back({"return_loss_supported", "Return loss supported", res.take(rl, value), ""});
  r.push_back({"return_loss_mode", "Return-loss mode", res.take(m.return_loss_mode(), value), "", 0, true});
  // Return loss is requested only when the meter says it has the function. On other models the row
  // stays, with null, and no failure is recorded for a value they cannot give.
  r.push_back({"return_loss_db", "Return loss",
               rl && *rl ? res.take(m.return_loss(), [](const auto& v) { return json(v.value.db); }) : json(), "dB"});
  return r;
}

void runRead(Session& s, std::ostream& out) {
  s.connect();
  const auto shown = eachMeter<Record>(s, "while reading the live values",
                                       [&](std::size_t i, Results& res) { return liveValues(s.meter(i), res); });
  printRecords(out, s, shown);
  endWithFailures(s, shown);
}

void runSet(Session& s, const SetOptions& o, std::ostream& out) {
  // Values the instrument cannot hold exactly are refused before anything is sent.
  checkSetValue(o.quantity, o.value);
  // Connecting comes after the check, so a mistyped value is reported even with no meter attached.
  s.connect();
  print(out, setValue(s.meter(), o), s.options().format);
}

// Each branch sends the change, reads the setting back and compares, so the record shows what the
// meter reports and not what was asked. The value is parsed here again because this function can
// be called without runSet.
Record setValue(zudrv::Meter& m, const SetOptions& o) {
  const std::string& q = o.quantity;
  const SetValue v = checkSetValue(q, o.value);
  const double wanted = v.number;
  Record r;
  // A failed call or read-back ends the command with its status; nothing failed is printed.
  const std::string during = "while setting the " + q;
  // Unwraps a result or throws, so the steps in each branch run only if those before them
  // succeeded. Setters that return no value take the void case, where there is nothing to
  // dereference.
  auto need = [&](auto result) {
    if (!result) throw toolError(result.error(), during);
    if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return *std::move(result);
  };
  // A number as a person writes it (1310, not 1310.0); words (up, on) as given.
  const bool numeric = v.step == 0 && (q == "wavelength" || q == "reference" || q == "source");
  const std::string wantedText = numeric ? zudrv::format_number(wanted) : o.value;
  // Always throws, so the code after a call to it can rely on the comparison having held.
  auto refuse = [&](const std::string& kept, const std::string& hint) {
    throw fail::valueRejected("the meter did not take " + q + " " + wantedText + " (it reads " + kept + ")", hint);
  };
  if (q == "wavelength") {
    if (v.step == 0) {
      // Another wavelength would be taken or ignored by the meter, so it is not sent.
      const json list = nmList(need(m.wavelengths()));
      // The match is exact, without the tolerance used after setting: if the meter lists 1310 and
      // 1550, then 1312 is refused here, though it lies within 5 nm of 1310.
      if (std::find(list.begin(), list.end(), json(wanted)) == list.end()) {
        throw fail::valueRejected("the meter does not measure at " + zudrv::format_number(wanted) + " nm",
                                  "it measures at " + formatValue(list, 0) + " nm");
      }
    }
    if (v.step > 0)
      need(m.wavelength_up());
    else if (v.step < 0)
      need(m.wavelength_down());
    else
      need(m.set_wavelength(zudrv::Nm{wanted}));
    const double now = need(m.wavelength()).nm;
    // The library may skip a change this small, so the meter can rightly stay a little off the
    // target: for 1310 a reading of 1314 passes and 1315 is refused. Up and down have no target,
    // and whatever is read back is shown.
    if (v.step == 0 && std::fabs(now - wanted) >= kWavelengthTolerance) {
      const json list = nmList(need(m.wavelengths()));
      refuse(formatValue(now, 0) + " nm", "it measures at " + formatValue(list, 0) + " nm");
    }
    r.push_back({"wavelength_nm", "Wavelength", now, "nm", 0});
  } else if (q == "reference") {
    need(m.set_reference(zudrv::Dbm{wanted}));
    const double now = need(m.reference()).dbm;
    // Half of the last decimal shown, which leaves room for rounding: for -10.00 a reading of
    // -10.004 passes, and -10.01 is refused.
    if (std::fabs(now - wanted) > 0.005) refuse(formatValue(now, 2) + " dBm", "try again");
    r.push_back({"reference_dbm", "Reference", now, "dBm"});
  } else if (q == "relative") {
    need(m.set_relative_mode(v.on));
    const bool now = need(m.relative_mode());
    if (now != v.on) refuse(now ? "on" : "off", "try again; the meter may be in a mode that locks it");
    r.push_back({"relative_mode", "Relative mode", now, "", 0, true});
  } else if (q == "hold") {
    need(m.set_hold(v.on));
    const bool now = need(m.hold());
    if (now != v.on) refuse(now ? "on" : "off", "try again; the meter may be in a mode that locks it");
    r.push_back({"hold", "Hold", now, "", 0, true});
  } else if (q == "source") {
    const auto sources = need(m.sources());
    const auto devices = sources.size();
    // With two devices this turns away 0, 3 and 1.5. The whole-number test matters because the
    // cast below would cut 1.5 down to 1 and select a device nobody asked for.
    if (wanted < 1 || wanted > static_cast<double>(devices) || wanted != std::floor(wanted)) {
      throw fail::valueRejected("the meter has no light-source device " + zudrv::format_number(wanted),
                                devices == 0 ? "it reports no light source"
                                             : "give a whole device number from 1 to " + std::to_string(devices));
    }
    need(m.set_source(static_cast<std::uint8_t>(wanted)));
    const auto now = need(m.current_source());
    // `now` is optional, and an empty one compares unequal to any number, so it is refused as
    // "none". Past this line it holds the wanted number, already checked against the list, which
    // is what lets `*now - 1` index `sources`.
    if (now != static_cast<std::uint8_t>(wanted)) refuse(now ? std::to_string(*now) : "none", "try again");
    r.push_back({"source_device", "Light source in use", *now, ""});
    r.push_back({"source_wavelength_nm", "Light-source wavelength", sources[*now - 1].nm, "nm", 0});
  } else if (q == "return-loss") {
    // Support is asked for only when switching on; switching off goes straight to the command.
    if (v.on && !need(m.return_loss_supported())) {
      throw fail::valueRejected("this meter has no return-loss function", "use a model with return loss");
    }
    need(m.set_return_loss_mode(v.on));
    const bool now = need(m.return_loss_mode());
    if (now != v.on) refuse(now ? "on" : "off", "try again");
    r.push_back({"return_loss_mode", "Return-loss mode", now, "", 0, true});
  }
  return r;
}

}  // namespace zumeter
