#pragma once
// Auto-test results as the meter sends them: raw buffers, their validity and their decoding.

#include <cstdint>
#include <memory>

#include "ZUDrvNet/link/Core.h"

namespace ZU_RPC {

class zuRPC;

// The transfers take mut1 (they exchange packets); the getters read only the record and take no
// lock, so a host that refreshes a record on one thread and reads it on another serialises the two
// itself.

class CAutoTest1WayData {
 public:
  void Init(zuRPC* pZuRPC);
  bool TransferATData();
  bool GetWavelength(double& value);
  bool GetSourcePower(double& value);
  bool GetReference(double& value);
  bool GetPowerReading(double& value);
  bool GetRemoteSerialNo(double& value);

 private:
  std::weak_ptr<zudrv::core::Link> m_pZuRPC;     // not owned; empty once the meter is gone
  std::shared_ptr<const LinkSession> m_Session;  // the link the result was read over
  zudrv::core::OneWayBytes m_Data;
};

class CAutoTest2WayInfo {
 public:
  void Init(zuRPC* pZuRPC);
  bool TransferATData(std::int32_t wavelengthNumber);
  bool GetWavelength(double& value);
  bool GetLocalSourcePower(double& value);
  bool GetLocalReference(double& value);
  bool GetLocalReturnLossOffset(double& value);
  bool GetRemoteSourcePower(double& value);
  bool GetRemoteReference(double& value);
  bool GetRemoteReturnLossOffset(double& value);
  bool GetRemoteSerialNo(double& value);

 private:
  std::weak_ptr<zudrv::core::Link> m_pZuRPC;
  std::shared_ptr<const LinkSession> m_Session;
  zudrv::core::InfoBytes m_Data;
};

class CAutoTest2WayData {
 public:
  void Init(zuRPC* pZuRPC);
  bool TransferATData(std::int32_t wavelengthNumber, bool bNewReading);
  std::int32_t GetWavelengthNumber();
  bool GetLocalPowerReading(double& value);
  bool GetRemotePowerReading(double& value);
  bool GetLocalReturnLossReading(double& value);
  bool GetRemoteReturnLossReading(double& value);

 private:
  std::weak_ptr<zudrv::core::Link> m_pZuRPC;
  std::shared_ptr<const LinkSession> m_Session;
  zudrv::core::DataBytes m_Data;
};

}  // namespace ZU_RPC
