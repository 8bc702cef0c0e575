#pragma once
// A linked meter whose simulated EEPROM tests fill themselves.

#include <cstdint>
#include <span>
#include <vector>

#include "support/SimFixture.h"
#include "zusim/MemorySim.h"

namespace zutest {

class MemoryFixture : public SimFixture {
 protected:
  static constexpr std::uint16_t kStart = 0x0100;
  static constexpr std::uint8_t kCellSize = 97;

  void SetUp() override {
    SimFixture::SetUp();
    mem().format(kStart, kCellSize, 8);
    link();
  }
  zusim::MemorySim& mem() { return sim->state<zusim::MemorySim>(); }
  // The meter reports `version` and the link has forgotten the one it read.
  void firmware(std::uint16_t version) {
    zusim::setFirmwareVersion(sim->settings(), version);
    Peer::firmware(*meter) = 0;
  }
  std::uint32_t cellAddr(std::uint32_t index) const { return kStart + index * kCellSize; }
  // Frames with this command code that arrived while the meter was in `group`.
  int frames(std::uint8_t group, std::uint8_t code) const {
    int n = 0;
    for (const auto& r : sim->received()) n += r.checksumOk && r.group == group && r.payload[0] == code ? 1 : 0;
    return n;
  }
  int byteReads() const { return frames(6, 9); }
  int streamReads() const { return frames(6, 13); }
  // Payload that reads the first byte of cell `index`.
  Payload headerRead(std::uint32_t index) const {
    const auto a = cellAddr(index);
    return {9, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xFF)};
  }
};

}  // namespace zutest
