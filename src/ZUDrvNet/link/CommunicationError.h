#pragma once
#include <stdexcept>

namespace ZU_RPC {
// Thrown when a packet is still not acknowledged after a successful resynchronisation.
class CommunicationError : public std::runtime_error {
 public:
  CommunicationError() : std::runtime_error("Communication failure after resync") {}
};
}  // namespace ZU_RPC
