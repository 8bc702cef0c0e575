// The result view: each accessor asks its records in a fixed order and falls back to a fixed value.

#include "ZUDrvNet/autotest/netATData.h"

#include <mutex>
#include <utility>

#include "ZUDrvNet/link/zuRPC.h"

namespace tavo {

namespace {

constexpr double kNoLevel = -1000.0;  // levels and the wavelength
constexpr double kNoSerialNumber = 0.0;

// The first record the view holds whose getter gives a value, else the fallback.
template <typename R1, typename R2>
double firstOf(double fallback, const std::shared_ptr<R1>& r1, bool (R1::*g1)(double&), const std::shared_ptr<R2>& r2,
               bool (R2::*g2)(double&)) {
  double v = 0.0;
  if (r1 && ((*r1).*g1)(v)) return v;
  if (r2 && ((*r2).*g2)(v)) return v;
  return fallback;
}

template <typename R>
double only(double fallback, const std::shared_ptr<R>& r, bool (R::*g)(double&)) {
  double v = 0.0;
  if (r && ((*r).*g)(v)) return v;
  return fallback;
}

}  // namespace

using ZU_RPC::CAutoTest1WayData;
using ZU_RPC::CAutoTest2WayData;
using ZU_RPC::CAutoTest2WayInfo;

void netATData::Init(std::shared_ptr<CAutoTest1WayData> at) { m_pAutoTest1Way = std::move(at); }
void netATData::Init(std::shared_ptr<CAutoTest2WayInfo> at2i) { m_pAutoTest2WayInfo = std::move(at2i); }
void netATData::Init(std::shared_ptr<CAutoTest2WayData> at2d) { m_pAutoTest2WayData = std::move(at2d); }

bool netATData::GetCurrent() {
  if (m_RefreshInhibit) return true;
  std::lock_guard lock(ZU_RPC::zuRPC::mut1);
  if (m_pAutoTest1Way) return m_pAutoTest1Way->TransferATData();
  // 0 keeps the record's wavelength number (and the information record its far-unit serial number).
  if (m_pAutoTest2WayInfo) return m_pAutoTest2WayInfo->TransferATData(0);
  if (m_pAutoTest2WayData) return m_pAutoTest2WayData->TransferATData(0, true);
  return false;
}

std::int32_t netATData::WavelengthNumber() {
  return m_pAutoTest2WayData ? m_pAutoTest2WayData->GetWavelengthNumber() : 0;
}

double netATData::Wavelength() {
  // Unlike the other accessors: a held one-way record decides alone, ready or not, and a record
  // that is not ready leaves the preset fallback in place.
  double lambda = kNoLevel;
  if (m_pAutoTest1Way)
    (void)m_pAutoTest1Way->GetWavelength(lambda);
  else if (m_pAutoTest2WayInfo)
    (void)m_pAutoTest2WayInfo->GetWavelength(lambda);
  return lambda;
}

double netATData::SourcePower() {
  return firstOf(kNoLevel, m_pAutoTest1Way, &CAutoTest1WayData::GetSourcePower, m_pAutoTest2WayInfo,
                 &CAutoTest2WayInfo::GetLocalSourcePower);
}

double netATData::Reference() {
  return firstOf(kNoLevel, m_pAutoTest1Way, &CAutoTest1WayData::GetReference, m_pAutoTest2WayInfo,
                 &CAutoTest2WayInfo::GetLocalReference);
}

double netATData::PowerReading() {
  return firstOf(kNoLevel, m_pAutoTest1Way, &CAutoTest1WayData::GetPowerReading, m_pAutoTest2WayData,
                 &CAutoTest2WayData::GetLocalPowerReading);
}

double netATData::RemoteSerialNo() {
  return firstOf(kNoSerialNumber, m_pAutoTest1Way, &CAutoTest1WayData::GetRemoteSerialNo, m_pAutoTest2WayInfo,
                 &CAutoTest2WayInfo::GetRemoteSerialNo);
}

double netATData::RemotePowerReading() {
  return only(kNoLevel, m_pAutoTest2WayData, &CAutoTest2WayData::GetRemotePowerReading);
}

double netATData::LocalReturnLoss() {
  return only(kNoLevel, m_pAutoTest2WayData, &CAutoTest2WayData::GetLocalReturnLossReading);
}

double netATData::RemoteReturnLoss() {
  return only(kNoLevel, m_pAutoTest2WayData, &CAutoTest2WayData::GetRemoteReturnLossReading);
}

double netATData::LocalReturnLossOffset() {
  return only(kNoLevel, m_pAutoTest2WayInfo, &CAutoTest2WayInfo::GetLocalReturnLossOffset);
}

double netATData::RemoteReturnLossOffset() {
  return only(kNoLevel, m_pAutoTest2WayInfo, &CAutoTest2WayInfo::GetRemoteReturnLossOffset);
}

double netATData::RemoteSourcePower() {
  return only(kNoLevel, m_pAutoTest2WayInfo, &CAutoTest2WayInfo::GetRemoteSourcePower);
}

double netATData::RemoteReference() {
  return only(kNoLevel, m_pAutoTest2WayInfo, &CAutoTest2WayInfo::GetRemoteReference);
}

}  // namespace tavo
