// The three auto-test records: transfer through the link, getters over the decoded buffer.

#include "ZUDrvNet/autotest/AutoTestRecords.h"

#include <mutex>

#include "ZUDrvNet/autotest/AutoTestDecode.h"
#include "ZUDrvNet/link/Described.h"
#include "ZUDrvNet/link/zuRPC.h"

namespace ZU_RPC {

namespace {

using Lock = std::lock_guard<zudrv::platform::FairMutex>;
using zudrv::core::Course;

// Writes the not-ready output first, then the value when the record is ready.
bool deliver(bool ready, double& out, double notReady, double value) {
  // Arguments are evaluated before the call, so the getters that pass a decoded value run decode
  // even on a record that is not ready; the result is then dropped here and notReady written
  // instead. With ready false, notReady 0.0 and value -12.34, out becomes 0.0 and the caller gets
  // false.
  out = ready ? value : notReady;
  return ready;
}

}  // namespace

// ---- one-way -------------------------------------------------------------------------------

void CAutoTest1WayData::Init(zuRPC* pZuRPC) {
  // Only a weak reference is kept, so a record never keeps the link alive. A null argument leaves
  // it empty, and every later transfer then returns false.
  m_pZuRPC = pZuRPC ? pZuRPC->lifeToken() : std::weak_ptr<zudrv::core::Link>{};
}

// netATData::GetCurrent already holds mut1 when it calls this, so the mutex must be one that the
// same thread can take twice.
bool CAutoTest1WayData::TransferATData() {
  // Held here as well as by the caller: the meter cannot go away between the check and the use.
  Lock lock(zuRPC::mut1);
  // Cleared before the first step that can fail, so a transfer that returns false early or throws
  // does not leave the previous result readable as if it were new.
  m_Data.ready = false;
  const auto link = m_pZuRPC.lock();
  if (!link) return false;
  // An ordinary failure comes back as false, but a refusal after a resync leaves as
  // CommunicationError; the guard releases mut1 in both cases.
  return described(link->transferOneWay(m_Data, m_Session));
}

bool CAutoTest1WayData::GetWavelength(double& value) {
  // The only getter that leaves its output alone: the result view presets its own fallback.
  if (!m_Data.ready) return false;
  value = autotest::decode(m_Data).wavelength;
  return true;
}

bool CAutoTest1WayData::GetSourcePower(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).sourcePower);
}
bool CAutoTest1WayData::GetReference(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).reference);
}
bool CAutoTest1WayData::GetPowerReading(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).powerReading);
}
bool CAutoTest1WayData::GetRemoteSerialNo(double& value) {
  // A double holds every 32-bit integer exactly, so the conversion loses no digits of the serial
  // number.
  return deliver(m_Data.ready, value, 0.0, static_cast<double>(autotest::decode(m_Data).remoteSerial));
}

// ---- two-way information ---------------------------------------------------------------------

void CAutoTest2WayInfo::Init(zuRPC* pZuRPC) {
  m_pZuRPC = pZuRPC ? pZuRPC->lifeToken() : std::weak_ptr<zudrv::core::Link>{};
}

bool CAutoTest2WayInfo::TransferATData(std::int32_t wavelengthNumber) {
  Lock lock(zuRPC::mut1);
  m_Data.ready = false;
  const auto link = m_pZuRPC.lock();
  if (!link) return false;
  return described(link->transferInfo(m_Data, wavelengthNumber, m_Session, Course::Described));
}

bool CAutoTest2WayInfo::GetWavelength(double& value) {
  // The output stays untouched when not ready, because netATData::Wavelength presets -1000 and
  // ignores the return value.
  if (!m_Data.ready) return false;
  value = autotest::decode(m_Data).wavelength;
  return true;
}

bool CAutoTest2WayInfo::GetLocalSourcePower(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).localSourcePower);
}
bool CAutoTest2WayInfo::GetLocalReference(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).localReference);
}
bool CAutoTest2WayInfo::GetLocalReturnLossOffset(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).localReturnLossOffset);
}
bool CAutoTest2WayInfo::GetRemoteSourcePower(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).remoteSourcePower);
}
bool CAutoTest2WayInfo::GetRemoteReference(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).remoteReference);
}
bool CAutoTest2WayInfo::GetRemoteReturnLossOffset(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).remoteReturnLossOffset);
}
bool CAutoTest2WayInfo::GetRemoteSerialNo(double& value) {
  // The number comes from the record's own field, not from decode. Success depends on ready alone,
  // so a field still at its initial -1 is delivered with true, and the view then returns -1
  // instead of its fallback 0.
  return deliver(m_Data.ready, value, -1.0, static_cast<double>(m_Data.remoteSerial));
}

// ---- two-way data ----------------------------------------------------------------------------

void CAutoTest2WayData::Init(zuRPC* pZuRPC) {
  m_pZuRPC = pZuRPC ? pZuRPC->lifeToken() : std::weak_ptr<zudrv::core::Link>{};
}

bool CAutoTest2WayData::TransferATData(std::int32_t wavelengthNumber, bool bNewReading) {
  Lock lock(zuRPC::mut1);
  m_Data.ready = false;
  const auto link = m_pZuRPC.lock();
  if (!link) return false;
  return described(link->transferData(m_Data, wavelengthNumber, bNewReading, m_Session, Course::Described));
}

// Answers without checking ready, so the number can be read before a transfer, when it is 0, and
// after a failed one.
std::int32_t CAutoTest2WayData::GetWavelengthNumber() { return m_Data.wavelengthNumber; }

bool CAutoTest2WayData::GetLocalPowerReading(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).localPowerReading);
}
bool CAutoTest2WayData::GetRemotePowerReading(double& value) {
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).remotePowerReading);
}
bool CAutoTest2WayData::GetLocalReturnLossReading(double& value) {
  // Asked of the link now, not at the transfer: the meter may have been found again since.
  const auto link = m_pZuRPC.lock();
  // Once the link is gone this is false, so a reading already transferred is then answered with
  // 0.0 and false.
  const bool supported = link && link->m_SupportReturnLoss;
  return deliver(m_Data.ready && supported, value, 0.0, autotest::decode(m_Data).localReturnLoss);
}
bool CAutoTest2WayData::GetRemoteReturnLossReading(double& value) {
  // The support flag of this link is not consulted for the far unit; ready alone decides.
  return deliver(m_Data.ready, value, 0.0, autotest::decode(m_Data).remoteReturnLoss);
}

}  // namespace ZU_RPC
