#pragma once
// An in-process serial device wired to a simulated meter. It runs on the platform clock: with a
// virtual clock, waiting for a reply or for a time-out advances virtual time instead of sleeping.

#include <cstdint>
#include <memory>
#include <string>

#include "ZUDrvNet/ports/SerialBackend.h"
#include "zusim/Meter.h"

namespace zusim {

class LoopbackBackend final : public ZURS232::SerialBackend {
 public:
  explicit LoopbackBackend(std::shared_ptr<Meter> meter) : meter_(std::move(meter)) {}
  ZURS232::IoResult write(std::span<const std::uint8_t> bytes) override;
  ZURS232::IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override;
  void purge() override;
  void close() override {}

 private:
  std::shared_ptr<Meter> meter_;
};

// Maps serial port number `port` to `meter` (device path "sim:<n>") until detached.
// Returns the device path.
std::string attachLoopback(int port, std::shared_ptr<Meter> meter);
// Restores the port's default mapping.
void detachLoopback(int port);

}  // namespace zusim
