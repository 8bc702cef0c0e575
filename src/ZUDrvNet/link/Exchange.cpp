// Packet exchange: framing, acknowledge, resynchronisation and reply trains.

#include <algorithm>

#include "ZUDrvNet/link/zuRPC.h"
#include "ZUDrvNet/platform/ThreadName.h"
#include "ZUDrvNet/platform/Trace.h"

namespace ZU_RPC {

using proto::Packet;

void zuRPC::NoteIoFailure(LinkFailure timedOut) {
  switch (lastIoError()) {
    case ZURS232::IoResult::Timeout:
      m_LastFailure = timedOut;
      return;
    case ZURS232::IoResult::Disconnected:
      m_LastFailure = LinkFailure::PortGone;
      return;
    default:
      m_LastFailure = LinkFailure::PortError;
      return;
  }
}

bool zuRPC::SendRaw(Packet& packet, std::size_t following) {
  purgeComm();
  packet[3] = proto::checksum(packet[0], packet[1], packet[2]);
  if (!write(packet)) {
    NoteIoFailure(LinkFailure::PortError);
    return false;
  }
  if (following > 0) expect(following);
  std::uint8_t ack[1] = {0};
  if (!read(ack)) {
    NoteIoFailure(LinkFailure::NoAcknowledge);
    return false;
  }
  if (ack[0] != packet[3]) {
    m_LastFailure = LinkFailure::WrongAcknowledge;
    return false;
  }
  return true;
}

bool zuRPC::Sync(std::int32_t ntimes) {
  const std::int32_t saved = getTimeout();
  zudrv::platform::trace("entered Sync()", zudrv::platform::currentThreadName());
  setWaitTime(proto::kSyncWaitMs);
  zudrv::platform::sleepFor(proto::kSyncPause);
  bool acknowledged = false;
  for (std::int32_t i = 0; i < ntimes && !acknowledged; ++i) {
    Packet zero{0, 0, 0, 0};
    acknowledged = SendRaw(zero);
  }
  setWaitTime(saved);
  zudrv::platform::trace("leaving Sync()\r\n", zudrv::platform::currentThreadName());
  return acknowledged;
}

namespace {
// Set while this thread runs the DisconnectEvent subscribers. A subscriber that finds the meter
// again meets a silent port at every step of the search; raising the event again inside it would
// recurse without end.
thread_local bool tl_inDisconnectEvent = false;

class DisconnectScope {
 public:
  DisconnectScope() { tl_inDisconnectEvent = true; }
  ~DisconnectScope() { tl_inDisconnectEvent = false; }
  DisconnectScope(const DisconnectScope&) = delete;
  DisconnectScope& operator=(const DisconnectScope&) = delete;
};
}  // namespace

void zuRPC::LinkLost() {
  Close();
  if (tl_inDisconnectEvent) {
    zudrv::platform::trace("DISCONNECT not raised again inside its own notification");
    return;
  }
  if (m_LinkLostNotice) {
    const DisconnectScope scope;
    m_LinkLostNotice();
  }
  zudrv::platform::trace("fire DISCONNECT ->");
}

bool zuRPC::Send(Packet& packet, std::size_t following) {
  // On a closed port this runs the whole course too: the write fails, resynchronisation fails and
  // the host hears DisconnectEvent again.
  setWaitTime(proto::kSendWaitMs);
  if (SendRaw(packet, following)) return sent();
  if (!Sync(proto::kSyncAttempts)) {
    LinkLost();
    // After the subscribers, which may have tried the closed link themselves.
    m_LastFailure = LinkFailure::LinkLost;
    return false;
  }
  Packet zero{0, 0, 0, 0};
  if (!SendRaw(zero)) return false;
  Packet group{m_CurrentGroupID, 0, 0, 0};
  if (!SendRaw(group)) return false;
  if (SendRaw(packet, following)) return sent();
  m_LastFailure = LinkFailure::Refused;
  throw CommunicationError();
}

bool zuRPC::SendReceive(Packet& tx, Packet& rx) {
  if (!Send(tx, rx.size())) return false;
  return ReadReply(rx);
}

bool zuRPC::ReadReply(std::span<std::uint8_t, 4> rx) {
  if (!read(rx)) {
    NoteIoFailure(LinkFailure::NoReply);
    return false;
  }
  if (rx[3] != proto::checksum(rx[0], rx[1], rx[2])) {
    m_LastFailure = LinkFailure::BadReply;
    return false;
  }
  return true;
}

bool zuRPC::ReadTrain(Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets, std::size_t stride) {
  // A buffer too short for the train is refused before anything is sent, so no reply can land
  // outside it.
  const std::size_t n = nPackets > 1 ? static_cast<std::size_t>(nPackets) : 1;
  const std::size_t needed = std::max<std::size_t>(4, stride * (n - 1) + 3);
  if (Back.size() < needed) return false;
  if (!Send(To, proto::Packet{}.size() * n)) return false;
  if (!ReadReply(Back.first<4>())) return false;
  for (std::size_t p = 1; p < n; ++p) {
    Packet scratch{};
    if (!ReadReply(scratch)) return false;
    std::copy_n(scratch.begin(), 3, Back.begin() + static_cast<std::ptrdiff_t>(stride * p));
  }
  return true;
}

bool zuRPC::SendReceiveTrain(Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets) {
  return ReadTrain(To, Back, nPackets, 4);
}

bool zuRPC::SendReceiveEEMemTrain(Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets) {
  return ReadTrain(To, Back, nPackets, 3);
}

}  // namespace ZU_RPC
