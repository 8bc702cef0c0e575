// The libFuzzer entry of one target; ZUFUZZ_TARGET names its function in FuzzTargets.h.

#include <cstddef>
#include <cstdint>

#include "targets/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zufuzz::ZUFUZZ_TARGET(data, size);
}
