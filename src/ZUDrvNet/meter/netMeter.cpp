// The link rows of the meter object, the polling tick and the process-wide objects.

#include "ZUDrvNet/meter/netMeter.h"

#include <cstdint>
#include <mutex>

#include "ZUDrvNet/meter/CEvents.h"
#include "ZUDrvNet/platform/PeriodicTimer.h"
#include "ZUDrvNet/platform/ThreadName.h"
#include "ZUDrvNet/platform/Trace.h"

namespace tavo {

std::int32_t netMeter::sequenceNo = 0;

namespace {
using Lock = std::lock_guard<zudrv::platform::FairMutex>;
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
  // The tick waits its turn for mut1, however long that takes. Destroying the timer stops the
  // wait, so the destruction never waits for a tick that waits for a thread holding mut1.
  if (!mut1.lock(stop)) return;
  const Lock lock(mut1, std::adopt_lock);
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
