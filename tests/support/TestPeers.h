#pragma once
// Reach into the link's private operations from tests.

#include <ZUDrvNet/ZUDrvNet.h>

#include <stop_token>

namespace ZU_RPC {
class ZuRpcTestPeer {
 public:
  using Packet = proto::Packet;
  static bool SendRaw(zuRPC& z, Packet& p) { return z.SendRaw(p); }
  static bool Send(zuRPC& z, Packet& p) { return z.Send(p); }
  static bool SendReceive(zuRPC& z, Packet& tx, Packet& rx) { return z.SendReceive(tx, rx); }
  static bool Train(zuRPC& z, Packet& to, std::span<std::uint8_t> back, std::int32_t n) { return z.SendReceiveTrain(to, back, n); }
  static bool EETrain(zuRPC& z, Packet& to, std::span<std::uint8_t> back, std::int32_t n) {
    return z.SendReceiveEEMemTrain(to, back, n);
  }
  static bool Sync(zuRPC& z, std::int32_t n) { return z.Sync(n); }
  static bool ConnectionVerify(zuRPC& z, std::uint8_t g) { return z.ConnectionVerify(g); }
  static bool GetCurrentGroupID(zuRPC& z) { return z.GetCurrentGroupID(); }
  static bool ExitGroup(zuRPC& z) { return z.ExitGroup(); }
  static std::uint8_t GetInstrumentType(zuRPC& z) { return z.GetInstrumentType(); }
  static std::int32_t GetLocalSerialNumber(zuRPC& z, bool reread) { return z.GetLocalSerialNumber(reread); }
  static std::uint8_t& group(zuRPC& z) { return z.m_CurrentGroupID; }
  static bool& retLossMode(zuRPC& z) { return z.m_RetLossMode; }
  static bool& supportReturnLoss(zuRPC& z) { return z.m_SupportReturnLoss; }
  static std::atomic<bool>& displayType(zuRPC& z) { return z.m_DisplayType; }
  struct Flags {
    bool autoTest, tone, twoWay, master, hold;
    bool operator==(const Flags&) const = default;
  };
  static Flags flags(zuRPC& z) { return {z.m_AutoTest, z.m_Tone, z.m_2WayAutoTest, z.m_2WayMaster, z.m_OnHold}; }
  static bool& memMapped(zuRPC& z) { return z.m_MemMapped; }
  static std::int32_t& firmware(zuRPC& z) { return z.m_FirmwareVersion; }
  static bool portOpened() { return zuRPC::portOpened; }
  static std::int32_t waitTime(zuRPC& z) { return z.getTimeout(); }

  // Stored results: the memory map and the byte read that tells failure apart.
  struct MemMap {
    std::uint32_t start, count;
    std::uint8_t size;
    bool operator==(const MemMap&) const = default;
  };
  static MemMap memMap(zuRPC& z) { return {z.m_MemStartAddr, z.m_MemCellCount, z.m_MemCellSize}; }
  static bool MapUserMemory(zuRPC& z) { return z.MapUserMemory(); }
  static bool ReadEEPromByteChecked(zuRPC& z, std::uint32_t addr, std::uint8_t& v) { return z.ReadEEPromByteChecked(addr, v); }
};
}  // namespace ZU_RPC

namespace tavo {
class NetMeterTestPeer {
 public:
  // Runs one tick of the polling timer on the calling thread.
  static void tick() { netMeter::OnTimedEvent(std::stop_token{}); }
  static std::int32_t& sequenceNo() { return netMeter::sequenceNo; }
};
}  // namespace tavo
