// Live measurements: the byte decoders, and one power reading over the in-process simulator.

#include <ZUDrvNet/Meter.h>
#include <ZUDrvNet/ZUDrvNet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "ZUDrvNet/link/Encodings.h"
#include "ZUDrvNet/platform/Clock.h"
#include "zusim/Loopback.h"
#include "zusim/Meter.h"
#include "zusim/PtyServer.h"

namespace {

// A decoder of two reply bytes; the bytes are hidden from the optimiser on every call.
template <auto Decode>
void BM_Decode(benchmark::State& state) {
  auto a = static_cast<std::uint8_t>(state.range(0));
  auto b = static_cast<std::uint8_t>(state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(Decode(a, b));
  }
}
BENCHMARK(BM_Decode<ZU_RPC::SpecialSigned2Double>)->Name("SpecialSigned2Double")->Args({0x8C, 0x22});
BENCHMARK(BM_Decode<ZU_RPC::ConvertModFix>)->Name("ConvertModFix")->Args({0xC4, 0xD2});
BENCHMARK(BM_Decode<ZU_RPC::Codebyte2Wavelength>)->Name("Codebyte2Wavelength")->Args({142, 3});

// One Power() call: lock, packet out, acknowledge and reply back through the loopback port.
// Virtual time, so the port's waits cost no real time; the figure is CPU per call.
void BM_PowerOverSimulator(benchmark::State& state) {
  zudrv::platform::setClock(std::make_shared<zudrv::platform::VirtualClock>());
  auto sim = std::make_shared<zusim::Meter>();
  zusim::attachLoopback(1, sim);
  {
    tavo::netMeter meter;
    if (meter.FindMeter(1, 9600) != 1) {
      state.SkipWithError("simulated meter not found");
    } else {
      (void)meter.Power();  // enters the power-meter group once
      std::uint32_t n = 0;
      for (auto _ : state) {
        benchmark::DoNotOptimize(meter.Power());
        if ((++n & 1023U) == 0) sim->clearReceived();  // the simulator records every frame
      }
      if (meter.Power() != -12.34) state.SkipWithError("power reading failed");
    }
  }
  zusim::detachLoopback(1);
  zudrv::platform::setClock(nullptr);
}
BENCHMARK(BM_PowerOverSimulator)->Name("PowerOverSimulator")->MeasureProcessCPUTime();

// zudrv::Meter::power() on the simulator on a pseudo-terminal, as Python's zudrvnet.simulate()
// serves it: the C++ row of bench/python_power.py, which times Python's power() the same way.
void BM_ApiPowerOverPty(benchmark::State& state) {
  zusim::PtyServer server(std::make_shared<zusim::Meter>());
  auto meter = zudrv::Meter::find(zudrv::Port::serial(server.devicePath()));
  if (!meter) {
    state.SkipWithError(meter.error().message().c_str());
    return;
  }
  (void)meter->power();
  for (auto _ : state) {
    auto p = meter->power();
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ApiPowerOverPty)->Name("ApiPowerOverPty")->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
