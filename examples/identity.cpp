// Finds a meter, prints who it is, and prints a few polling ticks.
// Usage: identity [DEVICE]   (DEVICE: a serial device to use as port 1; without it, USB then ports 1..15, 0)

#include <ZUDrvNet/ZUDrvNet.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

int main(int argc, char** argv) {
  if (argc > 1) ZURS232::RS232::SetDevicePath(1, argv[1]);

  tavo::netMeter meter;
  const auto port = argc > 1 ? meter.FindMeter(1, 9600) : meter.FindMeter();
  if (!meter.LinkState()) {
    std::cerr << "No meter found.\n";
    return 1;
  }
  std::int32_t firmware = 0;
  {
    std::lock_guard lock(tavo::netMeter::mut1);  // zuRPC's own calls need the lock held
    firmware = meter.GetFirmwareVersion();
  }
  std::cout << "Meter on port " << port << ", serial number " << meter.LocalSerialNo(false) << ", firmware "
            << firmware / 100 << "." << (firmware % 100 < 10 ? "0" : "") << firmware % 100 << "\n";

  std::mutex m;
  std::condition_variable cv;
  int ticks = 0;
  tavo::EventHandler onTick = [&](double seq) {
    std::cout << "tick " << seq << "\n";
    std::lock_guard lock(m);
    ++ticks;
    cv.notify_one();
  };
  tavo::netMeter::pEvents->add_DataReadyEvent(onTick);
  meter.TimerInterval(200);
  meter.TimerOn(true);
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= 3; });
  }
  meter.TimerOn(false);
  tavo::netMeter::pEvents->remove_DataReadyEvent(onTick);
  meter.Unlink();
  return ticks >= 3 ? 0 : 1;
}
