// The auto-test rows of the meter object: each makes a new record, fills it once and hands it to a
// new view. A failed first transfer is not reported; it shows in the view's fallback values.

#include <memory>
#include <mutex>

#include "ZUDrvNet/autotest/AutoTestRecords.h"
#include "ZUDrvNet/autotest/netATData.h"
#include "ZUDrvNet/meter/netMeter.h"

namespace tavo {

namespace {

using Lock = std::lock_guard<zudrv::platform::FairMutex>;

template <typename Record, typename Transfer>
std::unique_ptr<netATData> viewOf(netMeter* meter, Transfer transfer) {
  auto record = std::make_shared<Record>();
  record->Init(meter);
  (void)transfer(*record);
  auto view = std::make_unique<netATData>();
  view->Init(std::move(record));
  return view;
}

}  // namespace

std::unique_ptr<netATData> netMeter::AutoTestData() {
  Lock lock(mut1);
  return viewOf<ZU_RPC::CAutoTest1WayData>(this, [](auto& r) { return r.TransferATData(); });
}

std::unique_ptr<netATData> netMeter::AutoTest2WayInfo(std::int32_t WavelengthId) {
  Lock lock(mut1);
  return viewOf<ZU_RPC::CAutoTest2WayInfo>(this, [=](auto& r) { return r.TransferATData(WavelengthId); });
}

std::unique_ptr<netATData> netMeter::AutoTest2WayData(std::int32_t WavelengthId) {
  Lock lock(mut1);
  // The current reading, without waiting for a new one.
  return viewOf<ZU_RPC::CAutoTest2WayData>(this, [=](auto& r) { return r.TransferATData(WavelengthId, false); });
}

}  // namespace tavo
