#pragma once
// Reach into the link's internals from tests. They are protected, not private: a class derived
// from the link may name them, and a pointer to member formed there reaches them on any meter
// object, so the library's headers declare no friend for the tests.

#include <ZUDrvNet/ZUDrvNet.h>

#include <atomic>
#include <stop_token>

namespace ZU_RPC {

// Never constructed: only names the protected members.
struct ZuRpcInternals : zuRPC {
  static constexpr auto sendRaw() { return &ZuRpcInternals::SendRaw; }
  static constexpr auto send() { return &ZuRpcInternals::Send; }
  static constexpr auto sendReceive() { return &ZuRpcInternals::SendReceive; }
  static constexpr auto train() { return &ZuRpcInternals::SendReceiveTrain; }
  static constexpr auto eeTrain() { return &ZuRpcInternals::SendReceiveEEMemTrain; }
  static constexpr auto sync() { return &ZuRpcInternals::Sync; }
  static constexpr auto connectionVerify() { return &ZuRpcInternals::ConnectionVerify; }
  static constexpr auto getCurrentGroupID() { return &ZuRpcInternals::GetCurrentGroupID; }
  static constexpr auto exitGroup() { return &ZuRpcInternals::ExitGroup; }
  static constexpr auto getInstrumentType() { return &ZuRpcInternals::GetInstrumentType; }
  static constexpr auto getLocalSerialNumber() { return &ZuRpcInternals::GetLocalSerialNumber; }
  static constexpr auto mapUserMemory() { return &ZuRpcInternals::MapUserMemory; }
  static constexpr auto readEEPromByteChecked() { return &ZuRpcInternals::ReadEEPromByteChecked; }
  static constexpr auto waitTime() { return &ZuRpcInternals::getTimeout; }
  static constexpr auto theCore() { return &ZuRpcInternals::m_core; }
  static bool linkFlag() { return portOpened; }
};

class ZuRpcTestPeer {
 public:
  using Packet = proto::Packet;
  using I = ZuRpcInternals;
  // The link state lives in the core the meter object is the face of.
  static zudrv::core::Link& core(zuRPC& z) { return *(z.*I::theCore()); }
  static bool SendRaw(zuRPC& z, Packet& p) { return (z.*I::sendRaw())(p, 0); }
  static bool Send(zuRPC& z, Packet& p) { return (z.*I::send())(p, 0); }
  static bool SendReceive(zuRPC& z, Packet& tx, Packet& rx) { return (z.*I::sendReceive())(tx, rx); }
  static bool Train(zuRPC& z, Packet& to, std::span<std::uint8_t> back, std::int32_t n) {
    return (z.*I::train())(to, back, n);
  }
  static bool EETrain(zuRPC& z, Packet& to, std::span<std::uint8_t> back, std::int32_t n) {
    return (z.*I::eeTrain())(to, back, n);
  }
  static bool Sync(zuRPC& z, std::int32_t n) { return (z.*I::sync())(n); }
  static bool ConnectionVerify(zuRPC& z, std::uint8_t g) { return (z.*I::connectionVerify())(g); }
  static bool GetCurrentGroupID(zuRPC& z) { return (z.*I::getCurrentGroupID())(); }
  static bool ExitGroup(zuRPC& z) { return (z.*I::exitGroup())(); }
  static std::uint8_t GetInstrumentType(zuRPC& z) { return (z.*I::getInstrumentType())(); }
  static std::int32_t GetLocalSerialNumber(zuRPC& z, bool reread) { return (z.*I::getLocalSerialNumber())(reread); }
  static std::uint8_t& group(zuRPC& z) { return core(z).m_CurrentGroupID; }
  static bool& retLossMode(zuRPC& z) { return core(z).m_RetLossMode; }
  static std::atomic<bool>& supportReturnLoss(zuRPC& z) { return core(z).m_SupportReturnLoss; }
  static std::atomic<bool>& displayType(zuRPC& z) { return core(z).m_DisplayType; }
  struct Flags {
    bool autoTest, tone, twoWay, master, hold;
    bool operator==(const Flags&) const = default;
  };
  static Flags flags(zuRPC& z) {
    const auto& c = core(z);
    return {c.m_AutoTest, c.m_Tone, c.m_2WayAutoTest, c.m_2WayMaster, c.m_OnHold};
  }
  static bool& memMapped(zuRPC& z) { return core(z).m_MemMapped; }
  static std::int32_t& firmware(zuRPC& z) { return core(z).m_FirmwareVersion; }
  static bool portOpened() { return I::linkFlag(); }
  static std::int32_t waitTime(zuRPC& z) { return (z.*I::waitTime())(); }

  // Stored results: the memory map and the byte read that tells failure apart.
  struct MemMap {
    std::uint32_t start, count;
    std::uint8_t size;
    bool operator==(const MemMap&) const = default;
  };
  static MemMap memMap(zuRPC& z) {
    const auto& c = core(z);
    return {c.m_MemStartAddr, c.m_MemCellCount, c.m_MemCellSize};
  }
  static bool MapUserMemory(zuRPC& z) { return (z.*I::mapUserMemory())(); }
  static bool ReadEEPromByteChecked(zuRPC& z, std::uint32_t addr, std::uint8_t& v) {
    return (z.*I::readEEPromByteChecked())(addr, v);
  }
};
}  // namespace ZU_RPC

namespace tavo {
// Never constructed: only names the protected members.
struct NetMeterInternals : netMeter {
  static void tick() { OnTimedEvent(std::stop_token{}); }
  static std::int32_t& sequence() { return sequenceNo; }
};

class NetMeterTestPeer {
 public:
  // Runs one tick of the polling timer on the calling thread.
  static void tick() { NetMeterInternals::tick(); }
  static std::int32_t& sequenceNo() { return NetMeterInternals::sequence(); }
};
}  // namespace tavo
