// The link rows of the meter object, the polling tick and the process-wide objects.

#include "ZUDrvNet/meter/netMeter.h"

#include <chrono>
#include <thread>

#include "ZUDrvNet/meter/CEvents.h"
#include "ZUDrvNet/platform/PeriodicTimer.h"
#include "ZUDrvNet/platform/ThreadName.h"
#include "ZUDrvNet/platform/Trace.h"

namespace tavo {

std::int32_t netMeter::sequenceNo = 0;

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
namespace proto = ZU_RPC::proto;
}  // namespace

netMeter::netMeter() {
  core().onLost = [] {
    if (pEvents) pEvents->Fire_DisconnectEvent(0.0);
  };
  std::shared_ptr<zudrv::platform::PeriodicTimer> replaced;
  {
    Lock lock(mut1);
    pEvents = std::make_shared<CEvents>();
    replaced = aTimer.exchange(std::make_shared<zudrv::platform::PeriodicTimer>(&netMeter::OnTimedEvent));
    if (replaced) replaced->setEnabled(false);
  }
  // Released outside mut1: a tick of the old timer may be waiting for it.
  replaced.reset();
}

netMeter::~netMeter() {
  try {
    Lock lock(mut1);
    Unlink();
  } catch (...) {
    // Destruction lets nothing escape; the link part still closes the port.
  }
}

void netMeter::OnTimedEvent(const std::stop_token& stop) {
  // Poll for the lock rather than block on it, so that destroying the timer never has to wait for
  // a tick that waits for a thread holding mut1.
  std::unique_lock lock(mut1, std::defer_lock);
  auto backoff = std::chrono::milliseconds(1);
  while (!lock.try_lock()) {
    if (stop.stop_requested()) return;
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(16));
  }
  if (stop.stop_requested()) return;
  if (portOpened) {
    sequenceNo = sequenceNo == INT32_MAX ? INT32_MIN : sequenceNo + 1;
    zudrv::platform::trace("fire dataReady ->");
    if (pEvents) pEvents->Fire_DataReadyEvent(static_cast<double>(sequenceNo));
  } else {
    zudrv::platform::trace("purge timer event", zudrv::platform::currentThreadName());
  }
}

std::int16_t netMeter::FindMeter(std::uint8_t try1stPort, std::int32_t /*Baud*/) {
  Lock lock(mut1);
  // The instrument talks at 9600 baud only.
  return FindRS232Meter(try1stPort, proto::kSearchBaud);
}

std::int16_t netMeter::FindMeter() {
  {
    Lock lock(mut1);
    if (FindUSBMeter()) return proto::kUsbPortNumber;
  }
  return FindMeter(1, proto::kSearchBaud);
}

bool netMeter::LinkState() {
  Lock lock(mut1);
  return Opened();
}

void netMeter::Unlink() {
  Lock lock(mut1);
  TimerOn(false);
  (void)ExitGroup();
  Close();
}

double netMeter::LocalSerialNo(bool bReread) {
  Lock lock(mut1);
  return GetLocalSerialNumber(bReread);
}

void netMeter::TimerOn(bool newVal) {
  Lock lock(mut1);
  const bool on = LinkState() && newVal;
  if (auto t = aTimer.load()) t->setEnabled(on);
}

bool netMeter::TimerOn() {
  const auto t = aTimer.load();
  return t && t->enabled();
}

void netMeter::TimerInterval(double newVal) {
  if (auto t = aTimer.load()) t->setInterval(newVal);
}

}  // namespace tavo
