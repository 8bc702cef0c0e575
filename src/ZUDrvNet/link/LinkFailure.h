#pragma once
// How the last exchange of a link ended. The described operations report failure only through
// their results (0, 0.0, false); a layer that must tell a time-out from a lost link reads this,
// under mut1, right after the operation.

#include <cstdint>

namespace ZU_RPC {

enum class LinkFailure : std::uint8_t {
  None,              // the last exchange went through (a resync that recovered counts as through)
  Closed,            // nothing was sent: the link is closed
  CannotOpen,        // the device could not be opened, for a reason not below
  NoDevice,          // nothing at that path
  AccessDenied,      // no permission to open it
  PortBusy,          // another program holds the device
  NotADevice,        // the path names something that is not a serial device
  NoAcknowledge,     // no acknowledge byte within the wait time
  WrongAcknowledge,  // an acknowledge byte that is not the packet's checksum
  NoReply,           // a reply packet did not arrive within the wait time
  BadReply,          // a reply packet whose checksum does not match
  PortError,         // the port failed a write or read for another reason
  PortGone,          // the device went away under an open port
  LinkLost,          // resynchronisation failed: the link closed itself and reported the loss
  Refused,           // acknowledged again after resync, but not the command: CommunicationError
};

}  // namespace ZU_RPC
