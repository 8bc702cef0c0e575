// zumeter-sim: serves a simulated meter on a pseudo-terminal and prints its device path.

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "zusim/LiveSim.h"
#include "zusim/Meter.h"
#include "zusim/PtyServer.h"
#include "zudrvnet_build.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serves a simulated meter on a pseudo-terminal and prints the device path to open.", "zumeter-sim"};
  app.set_version_flag("--version", std::string("zumeter-sim (ZUDrvNet) ") + ZUDRVNET_VERSION + "\nbuilt from git " + ZUDRVNET_GIT_ID,
                       "Print the version and the git id of the build, then exit");
  bool paced = false;
  app.add_flag("--paced", paced, "send at the instrument's 9600 baud instead of at once");
  double drift = 0.0;
  app.add_option("--drift", drift, "let each power reading wander by up to this many dB (default 0)")
      ->type_name("DB")
      ->check(CLI::Validator(
          [](const std::string& v) {
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            return !v.empty() && *end == '\0' && d >= 0 && d < 100 ? std::string() : "'" + v + "' is not a number of dB from 0 up";
          },
          ""));
  CLI11_PARSE(app, argc, argv);
  try {
    auto meter = std::make_shared<zusim::Meter>();
    if (paced) meter->setByteTime(zusim::Meter::kByteTime9600);
    meter->state<zusim::LiveState>().powerDrift = drift;
    zusim::PtyServer server(meter);
    std::cout << server.devicePath() << std::endl;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } catch (const std::exception& e) {
    std::cerr << "zumeter-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
