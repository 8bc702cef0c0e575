// The described link operations over the core, and the process-wide objects.

#include "ZUDrvNet/link/zuRPC.h"

#include "ZUDrvNet/link/Described.h"
#include "ZUDrvNet/platform/PeriodicTimer.h"

namespace ZU_RPC {

// Defined together so that they are destroyed in reverse order at exit: the timer (and its worker)
// goes first, while the mutex and the events object still exist.
zudrv::platform::FairMutex zuRPC::mut1;
std::shared_ptr<tavo::CEvents> zuRPC::pEvents;
std::atomic<bool> zuRPC::portOpened{false};
std::atomic<std::shared_ptr<zudrv::platform::PeriodicTimer>> zuRPC::aTimer;

zuRPC::zuRPC() {
  portOpened = false;
  core().onOpenState = [](bool open) { portOpened = open; };
  core().onClosed = [] {
    portOpened = false;
    if (auto t = aTimer.load()) t->setEnabled(false);
  };
}

zuRPC::~zuRPC() {
  std::lock_guard lock(mut1);
  // Destruction lets nothing escape: a failed leave still closes the port. Beside the
  // communication error, a DisconnectEvent subscriber of the host may throw anything.
  try {
    ExitGroup();
  } catch (...) {
  }
  try {
    Close();
  } catch (...) {
  }
  // Records taken from this meter reach it no more.
  m_core.reset();
}

bool zuRPC::Opened() { return core().opened(); }
void zuRPC::Close() { core().close(); }

std::uint8_t zuRPC::FindRS232Meter(std::uint8_t try1stPort, std::int32_t Baud) {
  return described(core().findSerial(try1stPort, Baud), 0);
}
bool zuRPC::FindUSBMeter() { return described(core().findUsb()); }
bool zuRPC::GroupEntry(std::int16_t GroupNo) { return described(core().groupEntry(GroupNo)); }
bool zuRPC::ExitGroup() { return described(core().exitGroup()); }
std::uint8_t zuRPC::GetInstrumentType() { return described(core().instrumentType(), 0); }
std::int32_t zuRPC::GetLocalSerialNumber(bool bReread) { return described(core().serialNumber(bReread), 0); }
std::int32_t zuRPC::GetFirmwareVersion() { return described(core().firmwareVersion(), 0); }

bool zuRPC::SendRaw(proto::Packet& packet, std::size_t following) {
  return described(core().sendRaw(packet, following));
}
bool zuRPC::Send(proto::Packet& packet, std::size_t following) { return described(core().send(packet, following)); }
bool zuRPC::SendReceive(proto::Packet& tx, proto::Packet& rx) { return described(core().sendReceive(tx, rx)); }
bool zuRPC::SendReceiveTrain(proto::Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets) {
  return described(core().sendReceiveTrain(To, Back, nPackets));
}
bool zuRPC::SendReceiveEEMemTrain(proto::Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets) {
  return described(core().sendReceiveEEMemTrain(To, Back, nPackets));
}
bool zuRPC::Sync(std::int32_t ntimes) { return core().sync(ntimes); }
bool zuRPC::ConnectionVerify(std::uint8_t GroupNo) { return described(core().verify(GroupNo)); }
bool zuRPC::GetCurrentGroupID() { return described(core().statusQuery()); }

}  // namespace ZU_RPC
