#pragma once
// What the pty and TCP servers share: waiting for the host's bytes or the meter's next byte due,
// and writing out what is due.

#include <poll.h>

#include <chrono>
#include <span>
#include <stop_token>

#include "zusim/Meter.h"

namespace zusim::pump {

// How long a server may sleep: until the meter's next byte is due when the server is the one to
// send it (`mine`), at most 20 ms (to notice a stop).
timespec waitTime(const Meter& meter, bool mine);
// Writes every byte due by now to `fd`; false when the descriptor failed (a client gone).
bool sendDue(Meter& meter, int fd, const std::stop_token& st);

}  // namespace zusim::pump
