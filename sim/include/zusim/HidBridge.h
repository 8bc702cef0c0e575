#pragma once
// A simulated meter behind a HID-to-UART bridge, standing in for hidapi. Runs on the platform
// clock like the serial loopback.

#include <cstdint>
#include <memory>

#include "ZUDrvNet/ports/HID.h"
#include "zusim/Meter.h"

namespace zusim {

class HidBridge final : public ZURS232::HidApi {
 public:
  HidBridge(std::shared_ptr<Meter> meter, std::uint16_t vendorId, std::uint16_t productId)
      : meter_(std::move(meter)), vid_(vendorId), pid_(productId) {}
  std::unique_ptr<ZURS232::HidDevice> open(std::uint16_t vendorId, std::uint16_t productId) override;
  int opens() const { return opens_; }

 private:
  std::shared_ptr<Meter> meter_;
  std::uint16_t vid_, pid_;
  int opens_ = 0;
};

}  // namespace zusim
