// Packet exchange: framing, acknowledge, resynchronisation and reply trains.

#include <algorithm>

#include "ZUDrvNet/link/Core.h"
#include "ZUDrvNet/link/Try.h"
#include "ZUDrvNet/platform/ThreadName.h"
#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/Port.h"

namespace zudrv::core {

// The cause travels inside the error, because isRefusal and endsCourse decide on the cause and not
// on the kind: WrongAcknowledge and Refused share one kind, but only the second ends the course.
Error linkError(LinkFailure f) {
  auto e = [f](ErrorKind k, const char* words) { return Error(k, words, f); };
  switch (f) {
    case LinkFailure::None:
      break;
    case LinkFailure::Closed:
      return e(ErrorKind::NoLink, "no meter is linked");
    case LinkFailure::CannotOpen:
      return e(ErrorKind::CannotOpen, "the device cannot be opened");
    case LinkFailure::NoDevice:
      return e(ErrorKind::NoDevice, "no such device");
    case LinkFailure::AccessDenied:
      return e(ErrorKind::AccessDenied, "no permission to open the device");
    case LinkFailure::PortBusy:
      return e(ErrorKind::Busy, "another program holds the device");
    case LinkFailure::NotADevice:
      return e(ErrorKind::NotADevice, "not a serial device");
    case LinkFailure::NoAcknowledge:
      return e(ErrorKind::Timeout, "the meter did not acknowledge in time");
    case LinkFailure::NoReply:
      return e(ErrorKind::Timeout, "the meter did not answer in time");
    case LinkFailure::WrongAcknowledge:
      return e(ErrorKind::Refused, "the meter did not acknowledge the command");
    case LinkFailure::Refused:
      return e(ErrorKind::Refused, "Communication failure after resync");
    case LinkFailure::BadReply:
      return e(ErrorKind::BadReply, "the meter's reply has a wrong checksum");
    case LinkFailure::PortError:
      return e(ErrorKind::PortError, "the port failed to read or write");
    case LinkFailure::PortGone:
    case LinkFailure::LinkLost:
      return e(ErrorKind::LinkLost, "the meter stopped answering and the link closed");
  }
  // Reached for None, which leaves the switch by its break, so even that value gives an error.
  return e(ErrorKind::PortError, "unknown failure");
}

// Only a timeout takes the meaning the caller passes in, since the same port result stands for a
// missing acknowledge in sendRaw and a missing reply in readReply.
Status Link::ioFailure(LinkFailure timedOut) {
  switch (lastIoError()) {
    case ZURS232::IoResult::Timeout:
      return fail(linkError(timedOut));
    case ZURS232::IoResult::Disconnected:
      return fail(linkError(LinkFailure::PortGone));
    default:
      return fail(linkError(LinkFailure::PortError));
  }
}

// One attempt without recovery. The purge comes first so that bytes left from an earlier exchange
// are not taken for the acknowledge, which is the packet's own checksum sent back. The checksum is
// written into the caller's packet.
Status Link::sendRaw(Packet& packet, std::size_t following) {
  purgeComm();
  packet[3] = ZU_RPC::proto::checksum(packet[0], packet[1], packet[2]);
  if (!write(packet)) return ioFailure(LinkFailure::PortError);
  if (following > 0) expect(following);
  std::uint8_t ack[1] = {0};
  if (!read(ack)) return ioFailure(LinkFailure::NoAcknowledge);
  if (ack[0] != packet[3]) return fail(linkError(LinkFailure::WrongAcknowledge));
  return {};
}

// Stops at the first zero packet acknowledged; with ntimes of 0 or less nothing is sent and the
// result is false. It calls sendRaw and not send, which would start another resynchronisation from
// inside this one.
bool Link::sync(std::int32_t ntimes) {
  const std::int32_t saved = getTimeout();
  zudrv::platform::trace("entered Sync()", zudrv::platform::currentThreadName());
  setWaitTime(ZU_RPC::proto::kSyncWaitMs);
  zudrv::platform::sleepFor(ZU_RPC::proto::kSyncPause);
  bool acknowledged = false;
  for (std::int32_t i = 0; i < ntimes && !acknowledged; ++i) {
    Packet zero{0, 0, 0, 0};
    acknowledged = sendRaw(zero).has_value();
  }
  setWaitTime(saved);
  zudrv::platform::trace("leaving Sync()\r\n", zudrv::platform::currentThreadName());
  return acknowledged;
}

namespace {
// Set while this thread tells its owner of a loss. A host that finds the meter again from inside
// that notice meets a silent port at every step of the search; telling again inside it would
// recurse without end.
thread_local bool tl_inLostNotice = false;

// The destructor clears the flag even when onLost throws. Plain false is enough, as linkLost
// returns before making a second scope on the same thread.
class LostNoticeScope {
 public:
  LostNoticeScope() { tl_inLostNotice = true; }
  ~LostNoticeScope() { tl_inLostNotice = false; }
  LostNoticeScope(const LostNoticeScope&) = delete;
  LostNoticeScope& operator=(const LostNoticeScope&) = delete;
};
}  // namespace

// Closes before telling the owner, so the handler finds the link state already cleared and can
// start a new search from inside the call.
void Link::linkLost() {
  close();
  if (tl_inLostNotice) {
    zudrv::platform::trace("DISCONNECT not raised again inside its own notification");
    return;
  }
  if (onLost) {
    const LostNoticeScope scope;
    onLost();
  }
  zudrv::platform::trace("fire DISCONNECT ->");
}

Status Link::send(Packet& packet, std::size_t following) {
  // On a closed port this runs the whole course too: the write fails, resynchronisation fails and
  // the owner hears of the loss again.
  setWaitTime(ZU_RPC::proto::kSendWaitMs);
  if (sendRaw(packet, following)) return {};
  // A failed resynchronisation closes the link, while a successful one leads to a single further
  // try of the packet.
  if (!sync(ZU_RPC::proto::kSyncAttempts)) {
    linkLost();
    return fail(linkError(LinkFailure::LinkLost));
  }
  Packet zero{0, 0, 0, 0};
  ZUDRV_CHECK(sendRaw(zero));
  // The group is entered again before the retry, so the command meets the group it was meant for.
  // During groupEntry this is still the previous group, because the new number is stored only
  // after its send succeeds.
  Packet group{m_CurrentGroupID, 0, 0, 0};
  ZUDRV_CHECK(sendRaw(group));
  if (sendRaw(packet, following)) return {};
  return fail(linkError(LinkFailure::Refused));
}

Status Link::sendReceive(Packet& tx, Packet& rx) {
  ZUDRV_CHECK(send(tx, rx.size()));
  return readReply(rx);
}

Status Link::readReply(std::span<std::uint8_t, 4> rx) {
  if (!read(rx)) return ioFailure(LinkFailure::NoReply);
  if (rx[3] != ZU_RPC::proto::checksum(rx[0], rx[1], rx[2])) return fail(linkError(LinkFailure::BadReply));
  return {};
}

Status Link::readTrain(Packet& to, std::span<std::uint8_t> back, std::int32_t nPackets, std::size_t stride) {
  // A buffer too short for the train is refused before anything is sent, so no reply can land
  // outside it.
  const std::size_t n = nPackets > 1 ? static_cast<std::size_t>(nPackets) : 1;
  // The first reply is stored with its checksum, hence at least 4 bytes; each later one adds 3
  // data bytes at its stride. Four packets need 3 * 3 + 3 = 12 bytes at stride 3, and 4 * 3 + 3 =
  // 15 at stride 4.
  const std::size_t needed = std::max<std::size_t>(4, stride * (n - 1) + 3);
  if (back.size() < needed) return fail(ErrorKind::OutOfRange, "the buffer is too short for the reply train");
  ZUDRV_CHECK(send(to, Packet{}.size() * n));
  ZUDRV_CHECK(readReply(back.first<4>()));
  for (std::size_t p = 1; p < n; ++p) {
    // Later replies are checked in a scratch packet, so their checksums never reach the buffer. At
    // stride 3 the second reply starts at byte 3 and overwrites the checksum of the first.
    Packet scratch{};
    ZUDRV_CHECK(readReply(scratch));
    std::copy_n(scratch.begin(), 3, back.begin() + static_cast<std::ptrdiff_t>(stride * p));
  }
  return {};
}

// Stride 4 keeps each reply at its packet position: reply 2 fills bytes 8 to 10, and byte 11 is
// left as it was.
Status Link::sendReceiveTrain(Packet& to, std::span<std::uint8_t> back, std::int32_t nPackets) {
  return readTrain(to, back, nPackets, 4);
}

// Stride 3 packs the data without gaps: reply 2 fills bytes 6 to 8. With a single packet the
// checksum stays in byte 3.
Status Link::sendReceiveEEMemTrain(Packet& to, std::span<std::uint8_t> back, std::int32_t nPackets) {
  return readTrain(to, back, nPackets, 3);
}

}  // namespace zudrv::core
