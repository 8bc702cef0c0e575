// zumeter: finds the fibre-optic power meter and shows its live values, stored results and
// auto-test results; --simulate does the same with a simulated meter on a pseudo-terminal.

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "Commands.h"
#include "Exit.h"
#include "Plot.h"
#include "Session.h"

namespace {

using namespace zumeter;

std::string exitStatusList() {
  std::string s = "Exit statuses:\n";
  for (int i = 0; i <= static_cast<int>(Exit::ValueRejected); ++i) {
    s += "  " + std::to_string(i) + "  " + exitName(static_cast<Exit>(i)) + "\n";
  }
  return s;
}

int report(const std::string& message, Exit status) {
  std::cout.flush();
  std::cerr << "zumeter: " << message << std::endl;
  return static_cast<int>(status);
}

int run(int argc, char** argv) {
  CLI::App app{"Shows what a hand-held fibre-optic power meter measures and stores.", "zumeter"};
  app.footer(exitStatusList());
  app.require_subcommand(1);
  app.fallthrough();

  Options opt;
  bool json = false;
  bool csv = false;
  auto* simulate = app.add_flag("--simulate", opt.simulate, "Use the built-in simulated meter instead of hardware");
  auto* device = app.add_option("--device", opt.device,
                                "Serial device to use (a path, or usb:VID:PID[:SERIAL] for a USB-serial adapter)");
  auto* port = app.add_option("--port", opt.port, "Serial port number to use (0 to 15, see 'zumeter ports')")
                   ->check(CLI::Range(0, 15));
  auto* hid = app.add_option("--hid", opt.hid, "Search USB-HID for a meter with these ids (hex VID:PID)");
  simulate->excludes(device, port, hid);
  device->excludes(port);
  app.add_flag("--trace", opt.trace, "Print the library's trace lines on stderr");
  app.add_flag("-v,--verbose", opt.verbose, "Like --trace, and print every packet as hex");
  auto* jsonFlag = app.add_flag("--json", json, "Print one JSON object (JSON lines for watch)");
  app.add_flag("--csv", csv, "Print tables as CSV")->excludes(jsonFlag);
  auto* record = app.add_option("--record", opt.recordFile, "Capture the serial traffic into FILE (docs/capture-format.md)");
  auto* replay = app.add_option("--replay", opt.replayFile, "Serve the meter from a capture made with --record");
  replay->excludes(simulate, device, port, hid, record);
  // Test aid: makes the simulated meter fall silent after this many readings of watch.
  app.add_option("--simulate-unplug-after", opt.simulateUnplugAfter)->group("")->needs(simulate);

  auto* find = app.add_subcommand("find", "Find the meter and show its identity");
  auto* ports = app.add_subcommand("ports", "List the serial ports and what the system knows of them");
  auto* read = app.add_subcommand("read", "Read every live value once");

  SetOptions set;
  auto* setCmd = app.add_subcommand("set", "Set a value and show it as the meter reads it back");
  setCmd->add_option("quantity", set.quantity, "wavelength, reference, relative, hold, source or return-loss")
      ->required()
      ->check(CLI::IsMember({"wavelength", "reference", "relative", "hold", "source", "return-loss"}));
  setCmd->add_option("value", set.value, "nm or up/down; dBm; on/off; device number")->required();

  MemoryOptions memory;
  auto* memCmd = app.add_subcommand("memory", "List the results stored in the meter's memory");
  memCmd->add_flag("--all", memory.all, "List empty cells too");

  AutoTestOptions autotest;
  auto* atCmd = app.add_subcommand("autotest", "Show the one-way and two-way auto-test results");
  atCmd->add_option("-w,--wavelength", autotest.wavelengthNumber, "Two-way wavelength number (1 and up)")
      ->check(CLI::Range(1, 255));
  atCmd->add_flag("--new", autotest.waitForNew, "Wait for a new two-way reading (up to about 12 s)");

  WatchOptions watch;
  auto* watchCmd = app.add_subcommand("watch", "Print power readings at an interval, for a count or until Ctrl-C");
  watchCmd->add_option("-i,--interval", watch.intervalMs, "Milliseconds between readings")
      ->check(CLI::Range(50.0, 3600000.0));
  watchCmd->add_option("-n,--count", watch.count, "Number of readings (0: until Ctrl-C)")->check(CLI::NonNegativeNumber);
  watchCmd->add_option("--plot", watch.plotFile, "Draw the session's power over time into FILE (.svg or .png)")
      ->check([](const std::string& f) { return plotFileSupported(f) ? std::string() : "the plot file must end in .svg or .png"; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return report(std::string(e.what()) + "; see 'zumeter --help'", Exit::BadArguments);
  }
  opt.format = json ? Format::Json : csv ? Format::Csv : Format::Table;
  // An empty device would otherwise fall back to the whole search, the opposite of what was asked.
  if (device->count() > 0 && opt.device.empty())
    return report("--device needs a path, like /dev/ttyUSB0; see 'zumeter --help'", Exit::BadArguments);

  try {
    Session session(opt);
    if (*find) runFind(session, std::cout);
    else if (*ports) runPorts(session, std::cout);
    else if (*read) runRead(session, std::cout);
    else if (*setCmd) runSet(session, set, std::cout);
    else if (*memCmd) runMemory(session, memory, std::cout);
    else if (*atCmd) runAutoTest(session, autotest, std::cout);
    else if (*watchCmd) runWatch(session, watch, std::cout);
    session.checkReplay();
  } catch (const ToolError& e) {
    return report(e.what(), e.status());
  } catch (const ZU_RPC::CommunicationError& e) {
    const ToolError t = fail::commFailure(e.what(), "");
    return report(t.what(), t.status());
  } catch (const std::exception& e) {
    return report(std::string("unexpected error: ") + e.what(), Exit::Failure);
  } catch (...) {
    return report("unexpected error", Exit::Failure);
  }
  std::cout.flush();
  return std::cout ? 0 : report("cannot write the output", Exit::Failure);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // Only the set-up of the command line is left to throw here.
    std::cerr << "zumeter: unexpected error while reading the command line" << std::endl;
    return static_cast<int>(zumeter::Exit::Failure);
  }
}
