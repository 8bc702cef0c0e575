// One query exchange over a paced pseudo-terminal against the wire time of its bytes, and the CPU
// the library spends while it waits out a time-out.

#include <ZUDrvNet/ZUDrvNet.h>
#include <benchmark/benchmark.h>

#include <memory>

#include "zusim/PtyServer.h"

namespace {

constexpr double kWireMsPerByte = 10.0 / 9600.0 * 1000.0;  // 8N1: ten bits a byte

struct PacedMeter {
  PacedMeter() : sim(std::make_shared<zusim::Meter>()), server(sim) {
    sim->setByteTime(zusim::Meter::kByteTime9600);
    ZURS232::RS232::SetDevicePath(1, server.devicePath());
    meter = std::make_unique<tavo::netMeter>();
    meter->FindMeter(1, 9600);
  }
  ~PacedMeter() {
    meter.reset();
    ZURS232::RS232::SetDevicePath(1, {});
  }
  std::shared_ptr<zusim::Meter> sim;
  zusim::PtyServer server;
  std::unique_ptr<tavo::netMeter> meter;
};

void BM_QueryExchangeOverPacedPty(benchmark::State& state) {
  PacedMeter m;
  if (!m.meter->LinkState()) {
    state.SkipWithError("no simulated meter");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(m.meter->LocalSerialNo(true));
  // Serial number query: 4 bytes out, the acknowledge and a 4-byte reply back.
  state.counters["wire_ms"] = 9 * kWireMsPerByte;
}
BENCHMARK(BM_QueryExchangeOverPacedPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_CpuWhileWaitingOutATimeout(benchmark::State& state) {
  auto sim = std::make_shared<zusim::Meter>();
  zusim::PtyServer server(sim);
  ZURS232::RS232 port;
  ZURS232::RS232::SetDevicePath(0, server.devicePath());
  if (!port.Open(0, 9600)) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  port.SetWaitTime(200);
  std::uint8_t byte[1];
  for (auto _ : state) benchmark::DoNotOptimize(port.Read(byte));  // nothing ever comes
  ZURS232::RS232::SetDevicePath(0, {});
}
// Process CPU time against real time: waiting should cost next to nothing.
BENCHMARK(BM_CpuWhileWaitingOutATimeout)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
