#pragma once
// Which instrument answered on the link since it was last found. Records keep the one they were
// taken over, so that a transfer after a re-link can tell the same meter from another one.

#include <cstdint>

namespace ZU_RPC {

struct LinkSession {
  std::uint8_t instrumentType = 0;
  std::int32_t serialNumber = 0;  // read by the search; changed under the lock of the link's owner
  bool serialAnswered = false;    // the meter told its number on this link (0 is a number it may tell)
};

}  // namespace ZU_RPC
