/*
 * Holds the meters of one run from opening to leaving. The constructor maps devices to the
 * library's serial ports, checks them and puts packet tapping, replay and recording in place;
 * connect or connectAll then searches and fills the slots the other methods read by index. Library
 * errors become ToolErrors through toolError, and explain may swap one for a more telling cause.
 * finish makes the meters leave and then judges replay and recording, while the destructor undoes
 * the setup. Port openers, the trace function and the last network line are shared by the process,
 * not kept per session.
 */
#include "Session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>

#include "Device.h"
#include "Exit.h"
#include "Signals.h"
#include "Udev.h"
#include "ZUDrvNet/platform/Clock.h"
#include "ZUDrvNet/ports/Capture.h"
#include "ZUDrvNet/ports/HID.h"
#include "ZUDrvNet/ports/RS232.h"
#include "zusim/LiveSim.h"
#include "zusim/Meter.h"
#include "zusim/Signal.h"

namespace zumeter {

namespace {

constexpr int kPortCount = ZURS232::kPortCount;
const std::int32_t kBaud = zudrv::kSearchBaud;
const std::int16_t kUsbPort = zudrv::kUsbPortNumber;

// A local static exists from its first use, so a line can be written whatever order the file-level
// objects are built in.
std::mutex& stderrMutex() {
  static std::mutex m;
  return m;
}

// Trace and packet lines share this lock, so lines from different threads do not mix. endl
// flushes, so a line is out even if the run ends abruptly after it.
void toStderr(const std::string& line) {
  std::lock_guard lock(stderrMutex());
  std::cerr << line << std::endl;
}

// Packet lines carry the milliseconds since the session began, as a capture file does.
std::chrono::steady_clock::time_point g_sessionStart = std::chrono::steady_clock::now();

void packetLine(const std::string& text) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_sessionStart);
  toStderr("packet [" + std::to_string(ms.count()) + " ms] " + text);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (auto b : bytes) {
    // Room for a space, two digits and the terminator; {0x0A, 0xFF} becomes "0A FF".
    char buf[4];
    std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
    s += buf;
  }
  return s;
}

// The device under a tapped port: every byte the library writes and reads passes here first.
class HexTap final : public ZURS232::Transport {
 public:
  explicit HexTap(std::unique_ptr<ZURS232::Transport> inner) : inner_(std::move(inner)) {}

  ZURS232::IoResult write(std::span<const std::uint8_t> bytes) override {
    // Logged before the write, so bytes whose write then fails are still seen.
    packetLine("> " + hex(bytes));
    return inner_->write(bytes);
  }
  ZURS232::IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
    const auto r = inner_->read(buffer, wait);
    // Ok is taken to mean a filled buffer: all of it is printed. Any other result prints its
    // description and the wait asked for, not the time that passed.
    if (r == ZURS232::IoResult::Ok) {
      packetLine("< " + hex(buffer));
    } else {
      packetLine(std::string("< (") + ZURS232::describe(r) + " after " + std::to_string(wait.count()) + " ms)");
    }
    return r;
  }
  void purge() override { inner_->purge(); }
  void close() override { inner_->close(); }
  void expect(std::size_t bytes) override { inner_->expect(bytes); }

 private:
  std::unique_ptr<ZURS232::Transport> inner_;
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The last thing the network ports said while a server was being opened: why it would not.
std::mutex g_netMutex;
// Written by the trace function that useTrace installs, and only while it watches the network;
// g_netMutex guards it.
std::string g_netLine;

// Returns a copy, since the trace function may replace the string as soon as the lock is released.
std::string lastNetLine() {
  std::lock_guard lock(g_netMutex);
  return g_netLine;
}

// What a server that took the connection but gave no serial port said, in a person's words; empty
// when the trace names no such reason (a refused or unreachable server).
// The network ports' words for a server's refusal of a port whose device is held, and for a
// connection the server closed.
bool serverSaysInUse(const std::string& line) {
  // These matches depend on the exact words of the library's trace messages; if the wording
  // changes there, the cause is no longer recognised here.
  return line.find("the server says the port is in use") != std::string::npos;
}
bool serverClosedIt(const std::string& line) { return line.find("connection lost") != std::string::npos; }

std::string serverProblem(const std::string& line) {
  for (const char* reason : {"no RFC 2217 answer to the port settings", "the server refuses the COM-PORT-OPTION",
                             "the server keeps its port at "}) {
    // Returns the line from the reason onwards, which drops what stands before it, such as the
    // "net " prefix.
    if (const auto at = line.find(reason); at != std::string::npos) return line.substr(at);
  }
  return {};
}

ToolError toolErrorOf(const zudrv::Error& e, const std::string& during) {
  using K = zudrv::ErrorKind;
  // Without a default, a compiler can warn when a new kind is added; a kind not listed ends as the
  // plain failure below.
  switch (e.kind()) {
    case K::LinkLost:
    case K::NoLink:
      return fail::linkLost(during);
    case K::Refused:
      return fail::commFailure(e.message(), during);
    case K::Timeout:
    case K::BadReply:
    case K::PortError:
      return fail::replyFailure(e.message(), during);
    case K::OutOfRange:
    case K::NotSupported:
      return fail::valueRejected(e.message(), "");
    case K::NoResult:
      return fail::noResult(e.message(), "");
    case K::NoMeter:
      return fail::noMeterAt(e.message());
    case K::NoDevice:
      return fail::deviceMissing(e.message());
    case K::Busy:
      return fail::deviceBusy(e.message());
    case K::NotADevice:
      return fail::notASerialDevice(e.message());
    case K::AccessDenied:
    case K::CannotOpen:
      return fail::cannotOpen(e.message(), std::string(zudrv::to_string(e.kind())));
  }
  return fail::failure(e.message(), "");
}

}  // namespace

ToolError toolError(const zudrv::Error& e, const std::string& during) {
  // Several kinds share one ToolError (Timeout, BadReply and PortError, for example), so the
  // library's own name for the kind is attached to tell them apart.
  return toolErrorOf(e, during).withKind(std::string(zudrv::to_string(e.kind())));
}

void parseUsbIds(const std::string& text, std::uint16_t& vendor, std::uint16_t& product) {
  const auto colon = text.find(':');
  auto parse = [&](std::string_view part, std::uint16_t& out) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    // The comma expression writes `out` only after every check has passed. The whole part must be
    // hexadecimal, so a 0x prefix is refused, and four digits at most keep the value within 16
    // bits, so the cast loses nothing.
    return ec == std::errc() && end == part.data() + part.size() && !part.empty() && part.size() <= 4 &&
           (out = static_cast<std::uint16_t>(value), true);
  };
  const std::string_view all(text);
  // A trailing colon leaves an empty product part and a second colon stays inside it; parse
  // refuses both.
  if (colon == std::string::npos || !parse(all.substr(0, colon), vendor) || !parse(all.substr(colon + 1), product)) {
    throw fail::badArguments("bad USB ids '" + text + "'",
                             "give the vendor and product id in hexadecimal, like 10c4:ea80");
  }
}

void checkNetworkPath(const std::string& path) {
  if (!ZURS232::RS232::WellFormedPath(path))
    throw fail::badArguments("bad network device '" + path + "'",
                             "write tcp://HOST:PORT or rfc2217://HOST:PORT, the port a number");
}

// The order of the steps matters: slots and device paths first, then the ports limited to those
// chosen, then the wrappers that build on what each port opens. Simulation takes precedence over
// named devices, and those over a port number.
Session::Session(Options options) : options_(std::move(options)), terminals_(std::make_unique<TerminalKeeper>()) {
  g_sessionStart = std::chrono::steady_clock::now();
  useTrace();

  // Each check of a named device throws, unless the doctor has it told by the search.
  auto checked = [&](Slot& slot, const std::function<void()>& check) {
    try {
      check();
    } catch (const ToolError& e) {
      if (!options_.deferDeviceChecks) throw;
      // Kept for later: connect and connectAll throw it before they open the device.
      slot.deviceProblem = e;
    }
  };
  if (options_.simulate) {
    sim_ = std::make_shared<zusim::Meter>();
    sim_->keepReceived(0);  // a long watch or serve would grow it, and nothing reads it
    // The simulator sits behind a device path of its own and is reached through port 1 like a real
    // meter, so the rest of the session needs no special case.
    server_ = serveSimulator(sim_);
    ZURS232::RS232::SetDevicePath(1, server_->devicePath());
    slots_.emplace_back(1);
    if (!options_.simulateSignal.empty()) {
      std::string error;
      const auto model = zusim::parseSignal(options_.simulateSignal, error);
      if (!model) throw fail::badArguments("--signal: " + error, "give mean=DBM,noise=DB,drift=DB/h,seed=N");
      // The simulator is already being served here, so its state is changed under its lock.
      std::lock_guard lock(sim_->mutex());
      sim_->state<zusim::LiveState>().signal.emplace(*model, zudrv::platform::now());
    }
    if (!options_.simulateMute.empty()) {
      unsigned group = 0;
      unsigned code = 0;
      // Both numbers must be read and fit a byte, or the casts below would cut them: 7:16 gives
      // group 7 and code 16.
      if (std::sscanf(options_.simulateMute.c_str(), "%u:%u", &group, &code) != 2 || group > 255 || code > 255)
        throw fail::badArguments("bad --simulate-mute '" + options_.simulateMute + "'", "give GROUP:CODE, like 7:16");
      sim_->addFault({zusim::FaultKind::CutReply,
                      zusim::Fault::code(static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(code)), -1, 0});
    }
  } else if (!options_.devices.empty()) {
    // Port 0 stays unused because the first device opens as port 1, which leaves kPortCount - 1
    // places.
    if (options_.devices.size() >= static_cast<std::size_t>(kPortCount))
      throw fail::badArguments("too many devices: " + std::to_string(options_.devices.size()),
                               "name at most " + std::to_string(kPortCount - 1) + " with --device");
    // Device k opens as serial port k, so that each meter has a port of its own.
    for (std::size_t k = 0; k < options_.devices.size(); ++k) {
      const std::string& named = options_.devices[k];
      Slot& slot = slots_.emplace_back(static_cast<int>(k + 1));
      // Starts as the name given, so when a check fails and is deferred, the port is still mapped
      // to something the messages can show.
      std::string path = named;
      checked(slot, [&] {
        path = startsWith(named, "usb:") ? resolveUsbSerial(named) : named;
        if (ZURS232::RS232::IsNetworkPath(path)) {
          checkNetworkPath(path);
        } else {
          terminals_->keep(path);
          checkDevice(path, kBaud);
        }
      });
      ZURS232::RS232::SetDevicePath(slot.chosenPort, path);
    }
  } else if (options_.port >= 0) {
    Slot& slot = slots_.emplace_back(options_.port);
    const std::string path = ZURS232::RS232::DevicePath(options_.port);
    terminals_->keep(path);
    checked(slot, [&] { checkDevice(path, kBaud); });
  } else {
    // Nothing was named: one slot without a chosen port, which connect fills with the first meter
    // a search finds.
    slots_.emplace_back();
  }
  // Looking at the first slot is enough: either every slot has a chosen port or there is just the
  // one without.
  if (slots_.front().chosenPort >= 0) {
    mapOnlyPorts();
  } else {
    // A search may open any of the ports, so each of their devices is kept.
    for (int p = 0; p < kPortCount; ++p) terminals_->keep(ZURS232::RS232::DevicePath(p));
  }
  if (options_.simulate) terminals_->keep(server_->devicePath());
  if (!options_.hid.empty()) {
    parseUsbIds(options_.hid, hidVendor_, hidProduct_);
    ZURS232::HID::SetDeviceIds(hidVendor_, hidProduct_);
  }
  // The tap wraps the opener each port has at this moment, so it comes after mapOnlyPorts; a port
  // closed off there stays closed through the tap.
  if (options_.verbose) tapPackets();
  if (!options_.replayFile.empty()) {
    std::string error;
    if (!ZURS232::EnableReplay(options_.replayFile, &error))
      throw fail::failure("cannot replay " + options_.replayFile + ": " + error, "give a file written by --record");
  }
  // Wraps whatever each port opens now, so it goes last.
  if (!options_.recordFile.empty()) {
    std::string error;
    if (!ZURS232::EnableRecording(options_.recordFile, &error))
      throw fail::failure("cannot write the capture file " + options_.recordFile + ": " + error,
                          "check the path and its permissions");
    // Set only once recording runs, so finish and the destructor leave a recording that never
    // started alone.
    recording_ = true;
  }
}

// The meters leave first, while the simulator still answers and replay, recording and trace still
// see the exchange. Only then are these taken down, the trace last.
Session::~Session() {
  for (auto& slot : slots_) {
    try {
      // unlink talks to the meter and may throw; an exception escaping a destructor would end the
      // process.
      if (slot.meter) slot.meter->unlink();
    } catch (...) {
      // Leaving is best effort; the port closes with the meter object.
    }
    slot.meter.reset();
  }
  server_.reset();
  if (!options_.replayFile.empty()) {
    // A run that failed before finish still says where it left the capture.
    if (!replayChecked_)
      if (const auto diff = ZURS232::ReplayReport())
        std::cerr << "zumeter: the run left the capture: " << *diff << std::endl;
    ZURS232::DisableReplay();
  }
  if (recording_) ZURS232::DisableRecording();
  zudrv::set_trace({});
}

void Session::checkReplay() {
  // The capture ends with the leave and the close.
  for (auto& slot : slots_)
    if (slot.meter) slot.meter->unlink();
  if (options_.replayFile.empty()) return;
  // Set before the report can throw, so the destructor does not print the same difference a second
  // time.
  replayChecked_ = true;
  if (const auto diff = ZURS232::ReplayReport()) throw fail::replayMismatch(*diff);
}

void Session::finish() {
  // Called even without a replay, because it also makes the meters leave; the bytes of that belong
  // in the capture before its problems are asked for. A replay mismatch throws here and so goes
  // before a recording problem.
  checkReplay();
  if (!recording_) return;
  if (const auto problem = ZURS232::RecordingProblem())
    throw fail::failure("cannot write the capture file " + options_.recordFile + ": " + *problem,
                        "free some space or record elsewhere");
}

void Session::useTrace(bool watchNet) const {
  const bool show = options_.trace || options_.verbose;
  if (!show && !watchNet) {
    zudrv::set_trace({});
    return;
  }
  {
    std::lock_guard lock(g_netMutex);
    // Emptied so that a reason left by an earlier connection is not taken for this one's. The lock
    // ends before set_trace, since the function installed there takes the same mutex.
    g_netLine.clear();
  }
  // Captures two flags by value and nothing of the session, so a call does not depend on the
  // session's lifetime.
  zudrv::set_trace([show, watchNet](const std::string& message, const std::string& category) {
    if (watchNet && startsWith(message, "net ")) {
      std::lock_guard lock(g_netMutex);
      // Each new network line replaces the one before, so only the last is remembered, without its
      // category.
      g_netLine = message;
    }
    if (show) toStderr(category.empty() ? "trace: " + message : "trace [" + category + "]: " + message);
  });
}

void Session::mapOnlyPorts() {
  for (int p = 0; p < kPortCount; ++p) {
    const bool chosen =
        std::any_of(slots_.begin(), slots_.end(), [p](const Slot& slot) { return slot.chosenPort == p; });
    // An opener that yields no device keeps a search from touching ports the user did not choose.
    if (!chosen) ZURS232::RS232::SetTransport(p, [](const std::string&, std::int32_t) { return nullptr; });
  }
}

void Session::tapPackets() {
  for (int p = 0; p < kPortCount; ++p) {
    // Taken before SetTransport replaces it; the new opener calls it, so asking for it later would
    // return the tap itself.
    const ZURS232::SerialOpener inner = ZURS232::RS232::TransportOf(p);
    ZURS232::RS232::SetTransport(
        p, [inner](const std::string& path, std::int32_t baud) -> std::unique_ptr<ZURS232::Transport> {
          // An empty `inner` means the port has no opener of its own, and the device is opened the
          // library's usual way.
          auto dev = inner ? inner(path, baud) : ZURS232::RS232::OpenDevice(path, baud);
          // Passed on as it is, so a port closed off or failing to open still counts as not
          // opened, and no "opened" line is printed.
          if (!dev) return nullptr;
          packetLine("opened " + path);
          return std::make_unique<HexTap>(std::move(dev));
        });
  }
}

// Slots that already have a meter are skipped, so after a failure a second call goes on with those
// still missing. The first failure throws, leaving later slots untried.
void Session::connect() {
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i].meter) connect(i);
}

void Session::connect(std::size_t i) {
  Slot& slot = slots_[i];
  const std::uint32_t* expected = nullptr;
  // The list may be shorter than the slots; a missing or empty entry accepts whichever meter
  // answers.
  if (i < options_.expectedSerials.size() && options_.expectedSerials[i]) expected = &*options_.expectedSerials[i];
  try {
    connect(slot);
    // Several meters are told apart by their serial numbers beside their devices.
    if (slots_.size() > 1 || expected != nullptr) {
      // Read only when needed, which spares a lone meter the exchange; its label then has no
      // serial number.
      const auto id = slot.meter->identity();
      if (!id) throw toolError(id.error(), "while reading its serial number");
      if (expected != nullptr && id->serial_number != *expected) {
        slot.meter.reset();
        throw fail::noMeterAt(devicePath(i) + " (meter " + std::to_string(id->serial_number) + " answers there, not " +
                              std::to_string(*expected) + ")");
      }
      slot.serialNumber = id->serial_number;
    }
  } catch (const ToolError& e) {
    // Leaves the slot without a meter, so the port is closed and a later connect tries it again.
    slot.meter.reset();
    throw explain(e, i);
  }
}

void Session::relink(std::size_t i) {
  // The old meter goes first, because its port closes with it and must be free before connect
  // opens it again.
  slots_[i].meter.reset();
  connect(i);
}

void Session::connectAll() {
  // A deferred device problem ends the command before the search starts, even if other devices are
  // fine.
  for (const auto& slot : slots_)
    if (slot.deviceProblem) throw *slot.deviceProblem;
  const std::vector<std::string> named = namedDevices();
  auto found = zudrv::Meter::find_all();
  if (found.empty()) {
    // With named devices the error lists them all; without, a port that refused to open is looked
    // for before saying that no meter was found.
    if (!named.empty()) {
      std::string list;
      for (const auto& d : named) list += (list.empty() ? "" : ", ") + d;
      throw fail::noMeterAt(list);
    }
    for (int p = 0; p < kPortCount; ++p)
      if (auto refused = refusedAfterSearch(ZURS232::RS232::DevicePath(p))) throw *refused;
    throw fail::noMeterFound(options_.hid);
  }
  // The slots are rebuilt from what answered and have no chosen port any more, so namedDevices and
  // namedPorts return nothing after this; devicePath then goes by `port`.
  slots_.clear();
  for (auto& meter : found) {
    Slot& slot = slots_.emplace_back();
    // Read before the next line moves the meter away.
    slot.port = static_cast<std::int16_t>(meter.port());
    slot.meter.emplace(std::move(meter));
    // Only the label's: a meter whose identity fails says so in its own row.
    if (const auto id = slot.meter->identity()) slot.serialNumber = id->serial_number;
  }
}

void Session::connect(Slot& slot) {
  if (slot.deviceProblem) throw *slot.deviceProblem;
  if (slot.chosenPort >= 0) {
    const std::string path = ZURS232::RS232::DevicePath(slot.chosenPort);
    const bool network = ZURS232::RS232::IsNetworkPath(path);
    // The trace alone says why a server that took the connection gave no port.
    if (network) useTrace(true);
    // Kept on while the meter is used: a server that closes the connection later says so there too.
    auto found = zudrv::Meter::find(zudrv::Port::number(slot.chosenPort));
    // Set even when the search failed, since where and explain read it.
    slot.port = static_cast<std::int16_t>(slot.chosenPort);
    if (!found) {
      // The server's own words are asked before the error's kind, so a port in use is not reported
      // as one without a meter.
      if (network && serverSaysInUse(lastNetLine())) throw fail::serverPortBusy(path);
      if (found.error().kind() == zudrv::ErrorKind::NoMeter) throw fail::noMeterAt(path);
      // A serial server that cannot be reached is no device that will not open.
      if (network) {
        // A server that connected but gave no serial port is told apart from one that could not be
        // reached; without a known reason in the trace it counts as unreachable.
        if (const auto problem = serverProblem(lastNetLine()); !problem.empty())
          throw fail::serverNotSerial(path, problem);
        throw fail::serverUnreachable(path);
      }
      // For a local device the error can also name who holds it, which the library's message does
      // not have to know.
      if (found.error().kind() == zudrv::ErrorKind::Busy) throw fail::deviceBusy(path, holderList(otherHolders(path)));
      throw toolError(found.error(), "while opening " + path);
    }
    slot.meter.emplace(std::move(*found));
  } else {
    // No port was chosen, so the first meter found is taken. It may be on USB, and then `port` is
    // kUsbPort rather than a serial port.
    auto found = zudrv::Meter::find();
    if (found) {
      slot.port = static_cast<std::int16_t>(found->port());
      slot.meter.emplace(std::move(*found));
    } else {
      // A port that exists but refuses us is the likelier cause than no meter at all.
      for (int p = 0; p < kPortCount; ++p) {
        if (auto refused = refusedAfterSearch(ZURS232::RS232::DevicePath(p))) throw *refused;
      }
      throw fail::noMeterFound(options_.hid);
    }
  }
}

std::string Session::devicePath(std::size_t i) const {
  const Slot& slot = slots_[i];
  if (slot.port == kUsbPort) return "USB-HID " + options_.hid;
  // The chosen port goes first because `port` is filled in only by connecting, and errors before
  // that need the path too.
  return ZURS232::RS232::DevicePath(slot.chosenPort >= 0 ? slot.chosenPort : slot.port);
}

std::string Session::where(std::size_t i) const {
  if (slots_[i].port == kUsbPort) return devicePath(i);
  return "serial port " + std::to_string(slots_[i].port) + " (" + devicePath(i) + ")";
}

// Gives the paths the ports were mapped to, so a device named as usb: appears as the path it was
// resolved to.
std::vector<std::string> Session::namedDevices() const {
  std::vector<std::string> out;
  for (const auto& slot : slots_)
    if (slot.chosenPort >= 0) out.push_back(ZURS232::RS232::DevicePath(slot.chosenPort));
  return out;
}

std::vector<int> Session::namedPorts() const {
  std::vector<int> out;
  for (const auto& slot : slots_)
    if (slot.chosenPort >= 0) out.push_back(slot.chosenPort);
  return out;
}

MeterLabel Session::label(std::size_t i) const {
  // Fewer names than slots is fine; the meters beyond the list have an empty name.
  return {slots_[i].serialNumber, devicePath(i), i < options_.names.size() ? options_.names[i] : std::string()};
}

json MeterLabel::toJson() const {
  // serial_number is always present, null when unknown, while name appears only when there is one.
  json j = {{"serial_number", serialNumber ? json(*serialNumber) : json()}, {"device", device}};
  if (!name.empty()) j["name"] = name;
  return j;
}

std::string MeterLabel::text() const {
  // Each absent part takes its space with it: "bench 1234 /dev/ttyUSB0" shrinks to "/dev/ttyUSB0".
  return (name.empty() ? "" : name + " ") + (serialNumber ? std::to_string(*serialNumber) + " " : "") + device;
}

namespace {

std::string deviceKey(std::string device) {
  if (device.rfind("/dev/", 0) == 0) device.erase(0, 5);
  std::string key;
  for (const char ch : device) {
    // The cast is needed because isalnum is undefined for a negative char, which a byte above 127
    // can be.
    if (std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '.' || ch == '_' || ch == '-')
      key += ch;
    else if (!key.empty() && key.back() != '-')
      key += '-';
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  return key.empty() ? "meter" : key;
}

}  // namespace

// A key is the meter's name, else its serial number, else a form of its device. Two unnamed meters
// with the same serial number both fall back to the device, so neither depends on the order they
// come in.
std::vector<std::string> meterKeys(const std::vector<MeterLabel>& labels) {
  std::map<std::uint32_t, int> unnamedOfSerial;
  for (const auto& l : labels)
    if (l.name.empty() && l.serialNumber) ++unnamedOfSerial[*l.serialNumber];
  std::vector<std::string> keys;
  for (const auto& l : labels) {
    if (!l.name.empty())
      keys.push_back(l.name);
    else if (l.serialNumber && unnamedOfSerial[*l.serialNumber] == 1)
      keys.push_back(std::to_string(*l.serialNumber));
    else
      keys.push_back(deviceKey(l.device));
  }
  // Keys of different origin can still meet, such as one meter named 1234 and another with that
  // serial number. That is refused rather than settled by a suffix.
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (keys[i] == keys[j])
        throw fail::badArguments(
            "meters " + labels[j].text() + " and " + labels[i].text() + " would both be " + keys[i],
            "name them in a configuration file (docs/config.md)");
  return keys;
}

ToolError Session::explain(const ToolError& e, std::size_t i) const {
  // Only a failed exchange: a device that would not open has said why already.
  const Exit s = e.status();
  // Other statuses go back unchanged.
  if (s != Exit::NoMeter && s != Exit::LinkLost && s != Exit::CommFailure) return e;
  if (i >= slots_.size() || slots_[i].port == kUsbPort) return e;
  const std::string path = devicePath(i);
  if (ZURS232::RS232::IsNetworkPath(path)) {
    const std::string line = lastNetLine();
    if (serverSaysInUse(line)) return fail::serverPortBusy(path);
    // The original status is handed on, here and for a held device below, so that the new message
    // is built with the kind of failure that occurred.
    if (serverClosedIt(line)) return fail::serverClosed(s, path);
    return e;
  }
  if (const auto holders = otherHolders(path); !holders.empty())
    return fail::heldElsewhere(s, path, holderList(holders));
  return e;
}

// Null unless the session simulates. The pointer carries no ownership, so it must not be kept
// beyond the session.
zusim::Meter* Session::simulated() { return sim_.get(); }

}  // namespace zumeter
