/*
 * Carries meter traffic over a USB-HID bridge by packing bytes into fixed-size reports and
 * unpacking the replies. FindTheHid copies the process-wide ids and api under a lock, opens a
 * device through them and attaches a Bridge, which the Port base then drives for writes, reads and
 * purges. Reports arrive whole while callers ask for arbitrary lengths, so the Bridge keeps
 * surplus payload for later reads. A negative result from the device marks the Bridge as gone for
 * good, and a new FindTheHid is needed to talk again.
 */
#include "ZUDrvNet/ports/HID.h"

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "ZUDrvNet/platform/Trace.h"

namespace ZURS232 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPayload = HID::kReportSize - 1;
// Enough to empty any device queue; a device that never stops talking cannot hold PurgeComm.
constexpr int kMaxPurgeReports = 256;

void traceHid(const char* what) {
  if (zudrv::platform::traceEnabled()) zudrv::platform::trace(std::string("HID ") + what, "port");
}

// Owns the hidapi handle and closes it on destruction; a copy would close the same handle twice.
class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* dev) : dev_(dev) {}
  ~HidapiDevice() override { hid_close(dev_); }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  int write(std::span<const std::uint8_t> report) override { return hid_write(dev_, report.data(), report.size()); }
  int readTimeout(std::span<std::uint8_t> report, int milliseconds) override {
    return hid_read_timeout(dev_, report.data(), report.size(), milliseconds);
  }

 private:
  hid_device* dev_;
};

class Hidapi final : public HidApi {
 public:
  std::unique_ptr<HidDevice> open(std::uint16_t vendorId, std::uint16_t productId) override {
    // Runs once per process, and its result is kept: if hid_init fails, every later open returns
    // nullptr without another attempt.
    static const bool initialised = hid_init() == 0;
    if (!initialised) return nullptr;
    // With a null serial number hidapi takes the first device that matches both ids.
    hid_device* dev = hid_open(vendorId, productId, nullptr);
    if (!dev) return nullptr;
    return std::make_unique<HidapiDevice>(dev);
  }
};

struct Settings {
  std::mutex mutex;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> ids;
  std::shared_ptr<HidApi> api;
};

Settings& settings() {
  static Settings s;
  return s;
}

// Payload bytes travel in reports whose first byte says how many follow.
class Bridge final : public Transport {
 public:
  explicit Bridge(std::unique_ptr<HidDevice> dev) : dev_(std::move(dev)) {}

  // Splits the buffer into full-size reports: 100 bytes go out as payloads of 63 and 37. An empty
  // buffer sends nothing and is Ok. When a later report fails, the earlier ones have already gone
  // out.
  IoResult write(std::span<const std::uint8_t> buffer) override {
    if (gone_) return IoResult::Disconnected;
    while (!buffer.empty()) {
      const std::size_t n = std::min(buffer.size(), kMaxPayload);
      // Zero-filled, so a short payload is padded and no stale bytes reach the device.
      std::array<std::uint8_t, HID::kReportSize> report{};
      report[0] = static_cast<std::uint8_t>(n);
      std::copy_n(buffer.begin(), n, report.begin() + 1);
      const int written = dev_->write(report);
      if (written < 0) {
        gone_ = true;
        return IoResult::Disconnected;
      }
      // A short write fails this call but leaves gone_ unset, so the next call still tries the
      // device.
      if (static_cast<std::size_t>(written) < report.size()) return IoResult::Error;
      buffer = buffer.subspan(n);
    }
    return IoResult::Ok;
  }

  IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
    if (gone_) return IoResult::Disconnected;
    const auto waitMs = std::max<std::int64_t>(wait.count(), 0);
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    // At least one poll even with a zero wait, then only while time is left.
    for (bool first = true;; first = false) {
      // Checked before the deadline, so payload from the last poll counts even if time has just
      // run out. Surplus bytes stay for the next read, and a time-out leaves those collected so
      // far in pending_.
      if (pending_.size() >= buffer.size()) {
        std::copy_n(pending_.begin(), buffer.size(), buffer.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(buffer.size()));
        return IoResult::Ok;
      }
      // Rounded up, so 0.4 ms left still waits 1 ms instead of spinning on zero-wait polls.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (!first && left.count() <= 0) return IoResult::Timeout;
      std::array<std::uint8_t, HID::kReportSize> report{};
      // The lower bound matters: hidapi takes a negative time-out as a wait without end.
      const int got = dev_->readTimeout(report, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, waitMs)));
      if (got < 0) {
        gone_ = true;
        return IoResult::Disconnected;
      }
      // The id is only a claim: never take more than hid_read actually delivered.
      const std::size_t delivered = std::min(static_cast<std::size_t>(got), report.size());
      // Nothing arrived, or an id without payload; the loop goes back to the deadline check.
      if (delivered < 2) continue;
      // An id above 63 cannot be a length, so the report counts as empty. An id of 10 with 6 bytes
      // delivered yields 5 payload bytes; an id of 3 in a full report yields 3 and skips the
      // padding.
      const std::size_t claimed = report[0] <= kMaxPayload ? report[0] : 0;
      const std::size_t n = std::min(claimed, delivered - 1);
      pending_.insert(pending_.end(), report.begin() + 1, report.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    }
  }

  void purge() override {
    pending_.clear();
    if (gone_) return;
    std::array<std::uint8_t, HID::kReportSize> report{};
    for (int i = 0; i < kMaxPurgeReports; ++i) {
      // A zero wait takes only reports already queued; the first empty poll ends the loop.
      const int got = dev_->readTimeout(report, 0);
      if (got < 0) gone_ = true;
      if (got <= 0) break;
    }
  }

  // The other calls use dev_ without a null check, so none may follow this one; Port::Close
  // destroys the transport right after it.
  void close() override {
    dev_.reset();
    pending_.clear();
  }

 private:
  std::unique_ptr<HidDevice> dev_;
  std::vector<std::uint8_t> pending_;  // payload bytes of reports received but not yet read
  bool gone_ = false;
};

}  // namespace

std::unique_ptr<Transport> makeHidBridge(std::unique_ptr<HidDevice> device) {
  return std::make_unique<Bridge>(std::move(device));
}

HID::HID() : Port("HID") {}

// Port's destructor would free the transport without calling its close.
HID::~HID() { Close(); }

bool HID::FindTheHid() {
  Close();
  lastError_ = IoResult::Error;
  std::unique_ptr<HidDevice> dev;
  try {
    // Copied out so that the slow open runs without the lock, and so that a concurrent SetApi
    // cannot destroy the api in use. The opened device can outlive the api, so it must not depend
    // on it.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> ids;
    std::shared_ptr<HidApi> api;
    {
      auto& s = settings();
      std::lock_guard lock(s.mutex);
      ids = s.ids;
      api = s.api;
    }
    if (!ids) return false;
    if (!api) api = std::make_shared<Hidapi>();
    dev = api->open(ids->first, ids->second);
    if (!dev) return false;
    Attach(makeHidBridge(std::move(dev)));
  } catch (...) {  // a device stand-in handed in from outside may throw anything: not found
    traceIo("open", "exception");
    return false;
  }
  return true;
}

void HID::SetDeviceIds(std::uint16_t vendorId, std::uint16_t productId) {
  try {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.ids.emplace(vendorId, productId);
  } catch (const std::exception&) {  // the lock (std::system_error) or the copy (std::bad_alloc)
    traceHid("settings: lock failed");
  }
}

void HID::ClearDeviceIds() {
  try {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.ids.reset();
  } catch (const std::exception&) {  // the lock (std::system_error) or the copy (std::bad_alloc)
    traceHid("settings: lock failed");
  }
}

void HID::SetApi(std::shared_ptr<HidApi> api) {
  try {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.api = std::move(api);
  } catch (const std::exception&) {  // the lock (std::system_error) or the copy (std::bad_alloc)
    traceHid("settings: lock failed");
  }
}

}  // namespace ZURS232
