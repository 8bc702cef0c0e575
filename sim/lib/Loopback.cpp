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

void LoopbackBackend::purge() { meter_->dropArrived(platform::now()); }

namespace {
struct Registry {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Meter>> meters;
};
Registry& registry() {
  static Registry r;
  return r;
}
constexpr const char* kPrefix = "sim:";
}  // namespace

std::string attachLoopback(int port, std::shared_ptr<Meter> meter) {
  static std::once_flag once;
  std::call_once(once, [] {
    ZURS232::RS232::RegisterOpener(kPrefix, [](const std::string& path, std::int32_t) -> std::unique_ptr<ZURS232::SerialBackend> {
      auto& r = registry();
      std::lock_guard lock(r.m);
      const auto it = r.meters.find(path);
      if (it == r.meters.end()) return nullptr;
      return std::make_unique<LoopbackBackend>(it->second);
    });
  });
  const std::string path = std::string(kPrefix) + std::to_string(port);
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    r.meters[path] = std::move(meter);
  }
  ZURS232::RS232::SetDevicePath(port, path);
  return path;
}

void detachLoopback(int port) {
  const std::string path = std::string(kPrefix) + std::to_string(port);
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    r.meters.erase(path);
  }
  ZURS232::RS232::SetDevicePath(port, {});
}

}  // namespace zusim
