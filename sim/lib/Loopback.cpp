/*
 * Joins the driver's RS232 ports to a simulated meter in the same process: attachLoopback
 * registers a transport factory, and the backends it makes pass written bytes to the meter and
 * read its output on the platform clock.
 */
#include "zusim/Loopback.h"

#include <map>
#include <mutex>

#include "ZUDrvNet/ports/RS232.h"

namespace zusim {

using ZURS232::IoResult;
namespace platform = zudrv::platform;

IoResult LoopbackBackend::write(std::span<const std::uint8_t> bytes) {
  // An unplugged meter takes the bytes and says nothing, as a cable with no instrument does.
  meter_->receive(bytes, platform::now());
  return IoResult::Ok;
}

IoResult LoopbackBackend::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
  const auto clock = platform::clock();
  // One deadline covers the whole buffer. On Timeout, the bytes read so far have already left the
  // meter and stand at the front of the buffer.
  const auto deadline = clock->now() + wait;
  for (auto& b : buffer) {
    for (;;) {
      if (const auto byte = meter_->take(clock->now())) {
        b = *byte;
        break;
      }
      const auto due = meter_->nextDue();
      if (!due || *due > deadline) {
        clock->sleepUntil(deadline);
        return IoResult::Timeout;
      }
      clock->sleepUntil(*due);
    }
  }
  return IoResult::Ok;
}

// Bytes not yet due stay queued and can still be read later.
void LoopbackBackend::purge() { meter_->dropArrived(platform::now()); }

namespace {
constexpr const char* kLabel = "sim:";
}  // namespace

std::string attachLoopback(int port, std::shared_ptr<Meter> meter) {
  // The factory holds a share of the meter, so backends opened one after another talk to the same
  // one.
  ZURS232::RS232::SetTransport(port, [meter = std::move(meter)](const std::string&, std::int32_t) {
    return std::unique_ptr<ZURS232::Transport>(std::make_unique<LoopbackBackend>(meter));
  });
  return std::string(kLabel) + std::to_string(port);
}

void detachLoopback(int port) {
  ZURS232::RS232::SetTransport(port, {});
  ZURS232::RS232::SetDevicePath(port, {});
}

}  // namespace zusim
