// Reading every cell of a full memory over the paced pseudo-terminal, against the wire time of the
// bytes it moves: the stream read (firmware 515 on) versus the byte read (older firmware).

#include <ZUDrvNet/ZUDrvNet.h>
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "zusim/MemorySim.h"
#include "zusim/PtyServer.h"

namespace {

constexpr double kWireMsPerByte = 10.0 / 9600.0 * 1000.0;  // 8N1: ten bits a byte
constexpr std::uint32_t kCells = 12;

// Every cell in use, cycling through the memory types and wavelength counts.
void fillMemory(zusim::MemorySim& mem) {
  using namespace zusim::cell;
  const OneWay w{1310, -3.5, -21.9, -3.6};
  const BiDir b{1550, -4, -4.1, -4, -4.2, -20.5, -20.7, 48, 47.6, 0.3, 0.4};
  const std::vector<std::uint8_t> kinds[] = {
      meter(1310, -12.34, -3.5),
      source(1550, -5, true),
      returnLoss(1550, 45.2, 0.35),
      autoTest(4711, w),
      autoTestMulti(4711, std::array{w, w}),
      autoTestMulti(4711, std::array{w, w, w, w}),
      autoTestBiDir(4711, true, std::array{b, b}),
      autoTestBiDir(4711, false, std::array{b, b, b, b}),
  };
  mem.format(0x0100, 97, kCells);
  for (std::uint32_t i = 0; i < kCells; ++i) mem.store(i, kinds[i % std::size(kinds)]);
}

// Bytes on the line for the frames the meter received: the frame, its acknowledge and the replies.
std::size_t wireBytes(const zusim::Meter& sim, bool streams) {
  std::size_t n = 0;
  for (const auto& r : sim.received()) {
    std::size_t replies = 0;
    if (r.payload == zusim::Payload{0, 0, 1} || (r.group == 6 && (r.payload[0] == 9 || r.payload[0] == 12)) ||
        (r.group == 9 && (r.payload[0] == 7 || r.payload[0] == 10)))
      replies = 1;
    if (r.group == 6 && r.payload[0] == 13 && streams) replies = r.payload[1];
    n += 4 + 1 + 4 * replies;
  }
  return n;
}

void BM_ReadFullMemoryOverPacedPty(benchmark::State& state) {
  const auto version = static_cast<std::uint16_t>(state.range(0));
  auto sim = std::make_shared<zusim::Meter>();
  fillMemory(sim->state<zusim::MemorySim>());
  zusim::setFirmwareVersion(sim->settings(), version);
  sim->setByteTime(zusim::Meter::kByteTime9600);
  zusim::PtyServer server(sim);
  ZURS232::RS232::SetDevicePath(1, server.devicePath());
  {
    auto meter = std::make_unique<tavo::netMeter>();
    if (meter->FindMeter(1, 9600) != 1 || meter->MemCount() != kCells) {
      state.SkipWithError("no simulated meter");
    } else {
      sim->clearReceived();
      benchmark::IterationCount cells = 0;
      for (auto _ : state) {
        for (std::uint32_t i = 0; i < kCells; ++i) cells += meter->MemLoc(i) != nullptr ? 1 : 0;
      }
      if (cells != kCells * state.iterations()) state.SkipWithError("a cell was not read");
      const double perPass =
          static_cast<double>(wireBytes(*sim, version >= 515)) / static_cast<double>(state.iterations());
      state.counters["wire_bytes"] = perPass;
      state.counters["wire_ms"] = perPass * kWireMsPerByte;
    }
  }
  ZURS232::RS232::SetDevicePath(1, {});
}
// 517: stream read; 514: byte by byte.
BENCHMARK(BM_ReadFullMemoryOverPacedPty)
    ->Arg(517)
    ->Arg(514)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
