// The zudrv layer: find the meter, read the power, list the stored results.
// Usage: meter [DEVICE]   (without DEVICE: USB-HID, then serial ports 1..15 and 0)

#include <ZUDrvNet/Meter.h>

#include <iostream>

int main(int argc, char** argv) {
  auto meter = argc > 1 ? zudrv::Meter::find(zudrv::Port::serial(argv[1])) : zudrv::Meter::find();
  if (!meter) {
    std::cerr << meter.error().message() << '\n';
    return 1;
  }
  auto p = meter->power();  // a result: a reading with its time, or an error
  if (!p) {
    std::cerr << p.error().message() << '\n';
    return 1;
  }
  std::cout << "power " << p->value.dbm << " dBm\n";

  const auto memory = meter->memory([](std::uint32_t done, std::uint32_t total) {
    if (done == total) std::cerr << "read " << total << " cells\n";
  });
  for (const auto& cell : memory) {
    if (cell.state != zudrv::MemoryCell::State::Stored) continue;
    std::cout << cell.label << "  " << zudrv::to_string(*cell.type);
    for (const auto& w : cell.wavelengths) {
      if (w.wavelength) std::cout << "  " << w.wavelength->nm << " nm";
      if (w.power) std::cout << " " << w.power->dbm << " dBm";
    }
    std::cout << '\n';
  }
  if (memory.error) {
    std::cerr << memory.error->message() << '\n';
    return 1;
  }
  return 0;
}
