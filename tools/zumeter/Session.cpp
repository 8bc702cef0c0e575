#include "Session.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "Device.h"
#include "Exit.h"
#include "Udev.h"
#include "ZUDrvNet/ports/capture/Recording.h"
#include "ZUDrvNet/ports/capture/Replay.h"
#include "ZUDrvNet/ports/net/NetAddress.h"
#include "zusim/Meter.h"

namespace zumeter {

namespace {

constexpr int kPortCount = ZURS232::kPortCount;
constexpr std::int32_t kBaud = 9600;
constexpr std::int16_t kUsbPort = 100;

std::mutex& stderrMutex() {
  static std::mutex m;
  return m;
}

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
    packetLine("> " + hex(bytes));
    return inner_->write(bytes);
  }
  ZURS232::IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
    const auto r = inner_->read(buffer, wait);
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

}  // namespace

ToolError toolError(const zudrv::Error& e, const std::string& during) {
  using K = zudrv::ErrorKind;
  switch (e.kind()) {
    case K::LinkLost:
    case K::NoLink:
      return fail::linkLost(during);
    case K::Timeout:
    case K::Refused:
    case K::BadReply:
    case K::PortError:
      return fail::commFailure(e.message(), during);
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

void parseUsbIds(const std::string& text, std::uint16_t& vendor, std::uint16_t& product) {
  const auto colon = text.find(':');
  auto parse = [&](std::string_view part, std::uint16_t& out) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    return ec == std::errc() && end == part.data() + part.size() && !part.empty() && part.size() <= 4 &&
           (out = static_cast<std::uint16_t>(value), true);
  };
  const std::string_view all(text);
  if (colon == std::string::npos || !parse(all.substr(0, colon), vendor) || !parse(all.substr(colon + 1), product)) {
    throw fail::badArguments("bad USB ids '" + text + "'",
                             "give the vendor and product id in hexadecimal, like 10c4:ea80");
  }
}

void checkNetworkPath(const std::string& path) {
  if (!ZURS232::net::parseNetAddress(path))
    throw fail::badArguments("bad network device '" + path + "'",
                             "write tcp://HOST:PORT or rfc2217://HOST:PORT, the port a number");
}

Session::Session(Options options) : options_(std::move(options)) {
  g_sessionStart = std::chrono::steady_clock::now();
  if (options_.trace || options_.verbose) {
    ZU_RPC::SetDebugOutput([](const std::string& message, const std::string& category) {
      toStderr(category.empty() ? "trace: " + message : "trace [" + category + "]: " + message);
    });
  }

  if (options_.simulate) {
    sim_ = std::make_shared<zusim::Meter>();
    server_ = serveSimulator(sim_);
    ZURS232::RS232::SetDevicePath(1, server_->devicePath());
    mapOnlyPort(1);
    if (!options_.simulateMute.empty()) {
      unsigned group = 0;
      unsigned code = 0;
      if (std::sscanf(options_.simulateMute.c_str(), "%u:%u", &group, &code) != 2 || group > 255 || code > 255)
        throw fail::badArguments("bad --simulate-mute '" + options_.simulateMute + "'", "give GROUP:CODE, like 7:16");
      sim_->addFault({zusim::FaultKind::CutReply,
                      zusim::Fault::code(static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(code)), -1, 0});
    }
  } else if (!options_.device.empty()) {
    const std::string path = startsWith(options_.device, "usb:") ? resolveUsbSerial(options_.device) : options_.device;
    if (ZURS232::net::isNetworkPath(path))
      checkNetworkPath(path);
    else
      checkDevice(path, kBaud);
    ZURS232::RS232::SetDevicePath(1, path);
    mapOnlyPort(1);
  } else if (options_.port >= 0) {
    const std::string path = ZURS232::RS232::DevicePath(options_.port);
    checkDevice(path, kBaud);
    mapOnlyPort(options_.port);
  }
  if (!options_.hid.empty()) {
    parseUsbIds(options_.hid, hidVendor_, hidProduct_);
    ZURS232::HID::SetDeviceIds(hidVendor_, hidProduct_);
  }
  if (options_.verbose) tapPackets();
  if (!options_.replayFile.empty()) {
    std::string error;
    if (!ZURS232::EnableReplay(options_.replayFile, &error))
      throw fail::failure("cannot replay " + options_.replayFile + ": " + error, "give a file written by --record");
  }
  // Wraps whatever each port opens now, so it goes last.
  if (!options_.recordFile.empty() && !ZURS232::EnableRecording(options_.recordFile))
    throw fail::failure("cannot write the capture file " + options_.recordFile, "check the path and its permissions");
}

Session::~Session() {
  try {
    if (meter_) meter_->unlink();
  } catch (...) {
    // Leaving is best effort; the port closes with the meter object.
  }
  meter_.reset();
  server_.reset();
  if (!options_.recordFile.empty()) ZURS232::DisableRecording();
  if (!options_.replayFile.empty()) {
    // A run that failed before checkReplay still says where it left the capture.
    if (!replayChecked_)
      if (const auto diff = ZURS232::ReplayReport())
        std::cerr << "zumeter: the run left the capture: " << *diff << std::endl;
    ZURS232::DisableReplay();
  }
  ZU_RPC::SetDebugOutput({});
}

void Session::checkReplay() {
  if (options_.replayFile.empty()) return;
  replayChecked_ = true;
  if (meter_) meter_->unlink();  // the capture ends with the leave and the close
  if (const auto diff = ZURS232::ReplayReport()) throw fail::replayMismatch(*diff);
}

void Session::mapOnlyPort(int port) {
  chosenPort_ = port;
  for (int p = 0; p < kPortCount; ++p) {
    if (p != port) ZURS232::RS232::SetTransport(p, [](const std::string&, std::int32_t) { return nullptr; });
  }
}

void Session::tapPackets() {
  for (int p = 0; p < kPortCount; ++p) {
    const ZURS232::SerialOpener inner = ZURS232::RS232::TransportOf(p);
    ZURS232::RS232::SetTransport(
        p, [inner](const std::string& path, std::int32_t baud) -> std::unique_ptr<ZURS232::Transport> {
          auto dev = inner ? inner(path, baud) : ZURS232::RS232::OpenDevice(path, baud);
          if (!dev) return nullptr;
          packetLine("opened " + path);
          return std::make_unique<HexTap>(std::move(dev));
        });
  }
}

void Session::connect() {
  if (chosenPort_ >= 0) {
    auto found = zudrv::Meter::find(zudrv::Port::number(chosenPort_));
    port_ = static_cast<std::int16_t>(chosenPort_);
    if (!found) {
      if (found.error().kind() == zudrv::ErrorKind::NoMeter) {
        // A program that opened the port before us, without a lock, is the likelier cause.
        if (const auto holders = otherHolders(devicePath()); !holders.empty()) {
          std::string who;
          for (const auto& h : holders) who += (who.empty() ? "" : ", ") + h;
          throw fail::heldElsewhere(devicePath(), who);
        }
        throw fail::noMeterAt(devicePath());
      }
      // A serial server that cannot be reached is no device that will not open.
      if (ZURS232::net::isNetworkPath(devicePath())) throw fail::serverUnreachable(devicePath());
      throw toolError(found.error(), "while opening " + devicePath());
    }
    meter_.emplace(std::move(*found));
  } else {
    auto found = zudrv::Meter::find();
    if (found) {
      port_ = static_cast<std::int16_t>(found->port());
      meter_.emplace(std::move(*found));
    } else {
      // A port that exists but refuses us is the likelier cause than no meter at all.
      for (int p = 0; p < kPortCount; ++p) {
        if (auto refused = refusedAfterSearch(ZURS232::RS232::DevicePath(p))) throw *refused;
      }
      throw fail::noMeterFound(options_.hid);
    }
  }
}

std::string Session::devicePath() const {
  if (port_ == kUsbPort) return "USB-HID " + options_.hid;
  const int p = chosenPort_ >= 0 ? chosenPort_ : port_;
  return ZURS232::RS232::DevicePath(p);
}

std::string Session::where() const {
  if (port_ == kUsbPort) return devicePath();
  return "serial port " + std::to_string(port_) + " (" + devicePath() + ")";
}

zusim::Meter* Session::simulated() { return sim_.get(); }

}  // namespace zumeter
