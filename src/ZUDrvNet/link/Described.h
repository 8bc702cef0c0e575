#pragma once
// The described operations answer a failure with a fallback value; one failure, the refusal after
// a resync, is thrown instead, and nothing in the library catches it.

#include "ZUDrvNet/link/CommunicationError.h"
#include "ZUDrvNet/link/Core.h"

namespace ZU_RPC {

template <typename T, typename U>
T described(zudrv::Result<T> r, U fallback) {
  if (r) return *std::move(r);
  if (zudrv::core::isRefusal(r.error())) throw CommunicationError();
  return static_cast<T>(fallback);
}

// Whether the operation succeeded.
template <typename T>
bool described(const zudrv::Result<T>& r) {
  if (r) return true;
  if (zudrv::core::isRefusal(r.error())) throw CommunicationError();
  return false;
}

}  // namespace ZU_RPC
