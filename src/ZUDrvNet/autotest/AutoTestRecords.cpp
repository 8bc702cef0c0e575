// The three auto-test records: transfer, validity and decoding. Byte positions are in
// AutoTestLayout.h.

#include "ZUDrvNet/autotest/AutoTestRecords.h"

#include <mutex>

#include "ZUDrvNet/autotest/AutoTestLayout.h"
#include "ZUDrvNet/link/Encodings.h"
#include "ZUDrvNet/link/zuRPC.h"

namespace ZU_RPC {

namespace at = autotest;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

template <std::size_t N>
double level(const std::array<std::uint8_t, N>& b, at::Field f) {
  return SpecialSigned2Double(b[f.hi], b[f.lo]);
}

// Writes the not-ready output first, then the value when the record is ready.
bool deliver(bool ready, double& out, double notReady, double value) {
  out = ready ? value : notReady;
  return ready;
}

// The buffers are ordered master side, slave side; this meter's values are the master side's when
// it was the master. Local values: unit(m_TwoWayMaster); remote values: unit(!m_TwoWayMaster).
const at::info::Unit& infoUnit(bool master) { return master ? at::info::kMaster : at::info::kSlave; }
const at::data::Unit& dataUnit(bool master) { return master ? at::data::kMaster : at::data::kSlave; }

bool readValidData(zuRPC& rpc, std::span<std::uint8_t> buf, std::int32_t wavelengthNumber) {
  return rpc.LT_GetAutoTest2WayDataBuffer(buf, wavelengthNumber) && buf[at::data::kValidity] == at::kValidResult;
}

}  // namespace

// ---- one-way -------------------------------------------------------------------------------

void CAutoTest1WayData::Init(zuRPC* pZuRPC) { m_pZuRPC = pZuRPC ? pZuRPC->lifeToken() : std::weak_ptr<zuRPC* const>{}; }

bool CAutoTest1WayData::TransferATData() {
  // Held here as well as by the caller: the meter cannot go away between the check and the use.
  Lock lock(zuRPC::mut1);
  m_DataReady = false;
  const auto link = m_pZuRPC.lock();
  if (!link || !(*link)->SameInstrument(m_Session)) return false;
  if (!(*link)->PM_GetAutoTestBuffer(Spaces)) return false;
  if (Spaces[at::oneway::kValidity] != at::kValidResult) return false;
  m_DataReady = true;
  return true;
}

bool CAutoTest1WayData::GetWavelength(double& value) {
  const Lock lock(zuRPC::mut1);
  // The only getter that leaves its output alone: the result view presets its own fallback.
  if (!m_DataReady) return false;
  value = Codebyte2Wavelength(Spaces[at::oneway::kCode], Spaces[at::oneway::kCodeAdd]);
  return true;
}

bool CAutoTest1WayData::GetSourcePower(double& value) {
  const Lock lock(zuRPC::mut1);
  const auto f = at::oneway::kSourcePower;
  return deliver(m_DataReady, value, 0.0, ConvertModFix(Spaces[f.hi], Spaces[f.lo]));
}

bool CAutoTest1WayData::GetReference(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, at::oneway::kReference));
}

bool CAutoTest1WayData::GetPowerReading(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, at::oneway::kPowerReading));
}

bool CAutoTest1WayData::GetRemoteSerialNo(double& value) {
  const Lock lock(zuRPC::mut1);
  const auto f = at::oneway::kRemoteSerial;
  return deliver(m_DataReady, value, 0.0, static_cast<double>(proto::word(Spaces[f.hi], Spaces[f.lo])));
}

// ---- two-way information ---------------------------------------------------------------------

void CAutoTest2WayInfo::Init(zuRPC* pZuRPC) { m_pZuRPC = pZuRPC ? pZuRPC->lifeToken() : std::weak_ptr<zuRPC* const>{}; }

bool CAutoTest2WayInfo::TransferATData(std::int32_t wavelengthNumber) {
  Lock lock(zuRPC::mut1);
  m_DataReady = false;
  const auto link = m_pZuRPC.lock();
  if (!link || !(*link)->SameInstrument(m_Session)) return false;
  zuRPC& rpc = **link;
  // Asked once per record; a failed query stores 0, which is never asked again.
  if (m_RemoteSerialNumber < 0) m_RemoteSerialNumber = static_cast<std::int32_t>(rpc.LT_GetRemoteSerialNumber());
  if (wavelengthNumber > 0) m_WavelengthNumber = wavelengthNumber;
  if (!rpc.LT_GetAutoTest2WayInfoBuffer(Spaces, m_WavelengthNumber)) return false;
  if (Spaces[at::info::kCodeAdd] > at::kInfoCodeAddLimit) return false;
  m_TwoWayMaster = Spaces[at::info::kMasterFlag] == 1;
  m_DataReady = true;
  return true;
}

bool CAutoTest2WayInfo::GetWavelength(double& value) {
  const Lock lock(zuRPC::mut1);
  if (!m_DataReady) return false;
  value = Codebyte2Wavelength(Spaces[at::info::kCode], Spaces[at::info::kCodeAdd]);
  return true;
}

bool CAutoTest2WayInfo::GetLocalSourcePower(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, infoUnit(m_TwoWayMaster).sourcePower));
}

bool CAutoTest2WayInfo::GetLocalReference(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, infoUnit(m_TwoWayMaster).reference));
}

bool CAutoTest2WayInfo::GetLocalReturnLossOffset(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, infoUnit(m_TwoWayMaster).returnLossOffset));
}

bool CAutoTest2WayInfo::GetRemoteSourcePower(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, infoUnit(!m_TwoWayMaster).sourcePower));
}

bool CAutoTest2WayInfo::GetRemoteReference(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, infoUnit(!m_TwoWayMaster).reference));
}

bool CAutoTest2WayInfo::GetRemoteReturnLossOffset(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, infoUnit(!m_TwoWayMaster).returnLossOffset));
}

bool CAutoTest2WayInfo::GetRemoteSerialNo(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, -1.0, static_cast<double>(m_RemoteSerialNumber));
}

// ---- two-way data ----------------------------------------------------------------------------

void CAutoTest2WayData::Init(zuRPC* pZuRPC) { m_pZuRPC = pZuRPC ? pZuRPC->lifeToken() : std::weak_ptr<zuRPC* const>{}; }

bool CAutoTest2WayData::TransferATData(std::int32_t wavelengthNumber, bool bNewReading) {
  Lock lock(zuRPC::mut1);
  m_DataReady = false;
  const auto link = m_pZuRPC.lock();
  if (!link || !(*link)->SameInstrument(m_Session)) return false;
  zuRPC& rpc = **link;
  if (wavelengthNumber > 0) m_WavelengthNumber = wavelengthNumber;
  if (!readValidData(rpc, Spaces, m_WavelengthNumber)) return false;
  if (bNewReading) {
    // Every re-read is held to the validity rule too: an invalid result is never accepted as new.
    int rereads = 0;
    while (Spaces[at::data::kSequence] == m_SequenceNumber) {
      if (rereads >= at::kNewReadingRereads) return false;
      ++rereads;
      zudrv::platform::sleepFor(at::kNewReadingPause);
      if (!readValidData(rpc, Spaces, m_WavelengthNumber)) return false;
    }
    // The reading that changed the number is not the one kept: one more read follows a pause.
    zudrv::platform::sleepFor(at::kNewReadingPause);
    if (!readValidData(rpc, Spaces, m_WavelengthNumber)) return false;
  }
  m_TwoWayMaster = Spaces[at::data::kMasterFlag] == 1;
  m_SequenceNumber = Spaces[at::data::kSequence];
  m_DataReady = true;
  return true;
}

std::int32_t CAutoTest2WayData::GetWavelengthNumber() {
  const Lock lock(zuRPC::mut1);
  return m_WavelengthNumber;
}

bool CAutoTest2WayData::GetLocalPowerReading(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, dataUnit(m_TwoWayMaster).powerReading));
}

bool CAutoTest2WayData::GetRemotePowerReading(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, dataUnit(!m_TwoWayMaster).powerReading));
}

bool CAutoTest2WayData::GetLocalReturnLossReading(double& value) {
  const Lock lock(zuRPC::mut1);
  const auto link = m_pZuRPC.lock();
  const bool supported = link && (*link)->LT_SupportReturnLoss();
  return deliver(m_DataReady && supported, value, 0.0, level(Spaces, dataUnit(m_TwoWayMaster).returnLoss));
}

bool CAutoTest2WayData::GetRemoteReturnLossReading(double& value) {
  const Lock lock(zuRPC::mut1);
  return deliver(m_DataReady, value, 0.0, level(Spaces, dataUnit(!m_TwoWayMaster).returnLoss));
}

}  // namespace ZU_RPC
