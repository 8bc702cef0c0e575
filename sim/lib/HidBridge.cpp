/*
 * Lets the driver talk to a simulated meter as if through a HID serial bridge, in reports made of
 * a count byte and that many line bytes. Written bytes go straight to Meter::receive; reads wait
 * on the platform clock until the meter's output falls due.
 */
#include "zusim/HidBridge.h"

#include <algorithm>

namespace zusim {

namespace {
namespace platform = zudrv::platform;

class BridgeDevice final : public ZURS232::HidDevice {
 public:
  explicit BridgeDevice(std::shared_ptr<Meter> m) : meter_(std::move(m)) {}

  int write(std::span<const std::uint8_t> report) override {
    if (report.empty()) return -1;
    // The count byte is capped by the report's own length, so a larger count cannot reach past its
    // end.
    const std::size_t n = std::min<std::size_t>(report[0], report.size() - 1);
    meter_->receive(report.subspan(1, n), platform::now());
    return static_cast<int>(report.size());
  }

  int readTimeout(std::span<std::uint8_t> report, int milliseconds) override {
    if (report.size() < 2) return -1;
    const auto clock = platform::clock();
    const auto deadline = clock->now() + std::chrono::milliseconds(std::max(0, milliseconds));
    for (;;) {
      std::size_t n = 0;
      while (n + 1 < report.size() && n < 63) {
        const auto b = meter_->take(clock->now());
        if (!b) break;
        report[1 + n++] = *b;
      }
      // Returns with whatever is due, at most 63 bytes, without waiting to fill the report.
      if (n > 0) {
        report[0] = static_cast<std::uint8_t>(n);
        return static_cast<int>(n + 1);
      }
      const auto due = meter_->nextDue();
      if (!due || *due > deadline) {
        clock->sleepUntil(deadline);
        return 0;
      }
      clock->sleepUntil(*due);
    }
  }

 private:
  std::shared_ptr<Meter> meter_;
};
}  // namespace

std::unique_ptr<ZURS232::HidDevice> HidBridge::open(std::uint16_t vendorId, std::uint16_t productId) {
  // Attempts with other ids count as well.
  ++opens_;
  if (vendorId != vid_ || productId != pid_) return nullptr;
  return std::make_unique<BridgeDevice>(meter_);
}

}  // namespace zusim
