// Reads the power every 200 ms and finds the meter again when the link is lost.
// Usage: relink [DEVICE] [READINGS]   (DEVICE as port 1; READINGS to take before exiting, default 5)
//
// The DisconnectEvent subscriber only notes the loss; the search runs in the host's own loop. A
// subscriber may call FindMeter itself (the event is not raised again inside its own notification,
// so that ends after one search), but it then holds the library's lock for the whole search, up to
// about 3 s for every port that opens and stays silent, and on the polling timer's thread.

#include <ZUDrvNet/ZUDrvNet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc > 1) ZURS232::RS232::SetDevicePath(1, argv[1]);
  const int readings = argc > 2 ? std::atoi(argv[2]) : 5;

  tavo::netMeter meter;
  std::atomic<bool> lost{false};
  tavo::EventHandler onLost = [&](double) { lost = true; };
  tavo::netMeter::pEvents->add_DisconnectEvent(onLost);

  auto find = [&] { return argc > 1 ? meter.FindMeter(1, 9600) : meter.FindMeter(); };
  find();
  for (int taken = 0; taken < readings;) {
    if (!meter.LinkState()) {
      std::cout << "searching for the meter\n";
      lost = false;
      find();
      if (!meter.LinkState()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      std::cout << "meter found, serial number " << meter.LocalSerialNo(false) << "\n";
    }
    const double dbm = meter.Power();
    // A reading is a reading only if the link survived the call that took it.
    if (lost || !meter.LinkState()) {
      std::cout << "link lost\n";
      continue;
    }
    std::cout << "power " << dbm << " dBm\n";
    ++taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  tavo::netMeter::pEvents->remove_DisconnectEvent(onLost);
  meter.Unlink();
  return 0;
}
