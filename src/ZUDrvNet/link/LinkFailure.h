#pragma once
// What the link saw when an exchange failed: the cause an error of the link core carries, finer
// than its kind (the described face throws for Refused and gives its fallback value for the rest).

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
