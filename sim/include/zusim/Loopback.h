#pragma once
// An in-process serial device wired to a simulated meter. It runs on the platform clock: with a
// virtual clock, waiting for a reply or for a time-out advances virtual time instead of sleeping.

#include <cstdint>
#include <memory>
#include <string>

#include "ZUDrvNet/ports/Transport.h"
#include "zusim/Meter.h"

namespace zusim {

class LoopbackBackend final : public ZURS232::Transport {
 public:
  explicit LoopbackBackend(std::shared_ptr<Meter> meter) : meter_(std::move(meter)) {}
  ZURS232::IoResult write(std::span<const std::uint8_t> bytes) override;
  ZURS232::IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override;
  void purge() override;
  void close() override {}

 private:
  std::shared_ptr<Meter> meter_;
};

// Serial port `port` opens `meter` until detached (RS232::SetTransport). Returns a label for
// traces and captures, "sim:<n>".
std::string attachLoopback(int port, std::shared_ptr<Meter> meter);
// The port opens its default device path again.
void detachLoopback(int port);

}  // namespace zusim
