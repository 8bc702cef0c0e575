#pragma once
// Which instrument answered on the link since it was last found. Records keep the one they were
// taken over, so that a transfer after a re-link can tell the same meter from another one.

#include <cstdint>

namespace ZU_RPC {

struct LinkSession {
  std::uint8_t instrumentType = 0;
  std::int32_t serialNumber = 0;  // 0 until the link reads it; changed under mut1 only
};

}  // namespace ZU_RPC
