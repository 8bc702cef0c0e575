#pragma once
// Auto-test results as the meter sends them: raw buffers, their validity and their decoding.

#include <array>
#include <cstdint>
#include <memory>

namespace ZU_RPC {

class zuRPC;
struct LinkSession;

// Every operation of these records takes mut1 itself (the transfers exchange packets, the getters
// read what a transfer on another thread writes); a caller that holds it already may call them.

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
  std::weak_ptr<zuRPC* const> m_pZuRPC;          // not owned; empty once the meter is gone
  std::shared_ptr<const LinkSession> m_Session;  // the link the result was read over
  std::array<std::uint8_t, 16> Spaces{};
  bool m_DataReady = false;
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
  std::weak_ptr<zuRPC* const> m_pZuRPC;
  std::shared_ptr<const LinkSession> m_Session;
  std::array<std::uint8_t, 20> Spaces{};
  std::int32_t m_RemoteSerialNumber = -1;
  bool m_TwoWayMaster = false;
  bool m_DataReady = false;
  std::int32_t m_WavelengthNumber = 0;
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
  std::weak_ptr<zuRPC* const> m_pZuRPC;
  std::shared_ptr<const LinkSession> m_Session;
  std::array<std::uint8_t, 16> Spaces{};
  bool m_TwoWayMaster = false;
  bool m_DataReady = false;
  std::uint8_t m_SequenceNumber = 0;
  std::int32_t m_WavelengthNumber = 0;
};

}  // namespace ZU_RPC
