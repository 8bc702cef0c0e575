/*
 * Holds up to three shared records, one per Init overload. GetCurrent refreshes the first one
 * held, in the order one-way, two-way information, two-way data; the accessors then read the
 * records and take no lock here.
 */
#pragma once
// The auto-test result a host receives: one flat set of accessors with fixed fallbacks.

#include <cstdint>
#include <memory>

#include "ZUDrvNet/autotest/AutoTestRecords.h"

namespace tavo {

class netATData {
 public:
  // While this is set, GetCurrent returns true at once and transfers nothing, even with no record
  // held.
  bool m_RefreshInhibit = false;

  void Init(std::shared_ptr<ZU_RPC::CAutoTest1WayData> at);
  void Init(std::shared_ptr<ZU_RPC::CAutoTest2WayInfo> at2i);
  void Init(std::shared_ptr<ZU_RPC::CAutoTest2WayData> at2d);
  bool GetCurrent();
  std::int32_t WavelengthNumber();
  double Wavelength();
  double SourcePower();
  double Reference();
  double PowerReading();
  double RemoteSerialNo();
  double RemotePowerReading();
  double LocalReturnLoss();
  double RemoteReturnLoss();
  double LocalReturnLossOffset();
  double RemoteReturnLossOffset();
  double RemoteSourcePower();
  double RemoteReference();

 private:
  std::shared_ptr<ZU_RPC::CAutoTest1WayData> m_pAutoTest1Way;
  std::shared_ptr<ZU_RPC::CAutoTest2WayInfo> m_pAutoTest2WayInfo;
  std::shared_ptr<ZU_RPC::CAutoTest2WayData> m_pAutoTest2WayData;
};

}  // namespace tavo
