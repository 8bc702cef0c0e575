// zumeter: finds the fibre-optic power meter and shows its live values, stored results and
// auto-test results; --simulate does the same with a simulated meter on a pseudo-terminal.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Arguments.h"
#include "Commands.h"
#include "Console.h"
#include "Device.h"
#include "Exit.h"
#include "Plot.h"
#include "Serve.h"
#include "Session.h"
#include "Signals.h"
#include "ZUDrvNet/ports/RS232.h"
#include "config/Apply.h"
#include "log/Log.h"
#include "mqtt/Mqtt.h"
#include "scpi/Scpi.h"
#include "zudrvnet_build.h"

namespace {

using namespace zumeter;

std::string exitStatusList() {
  std::string s = "Exit statuses:\n";
  for (int i = 0; i <= static_cast<int>(kLastExit); ++i) {
    s += (i < 10 ? "   " : "  ") + std::to_string(i) + "  " + exitName(static_cast<Exit>(i)) + "\n";
  }
  return s;
}

std::string versionText() {
  return std::string("zumeter (ZUDrvNet) ") + ZUDRVNET_VERSION + "\nbuilt from git " + ZUDRVNET_GIT_ID;
}

int report(const std::string& message, Exit status) {
  if (!message.empty()) reportLine(message);
  return static_cast<int>(status);
}

void replaceFirst(std::string& s, const std::string& from, const std::string& to) {
  if (const auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

// A command's --help also lists the global options, which may stand after the command too; the
// exit table is left to 'zumeter --help'. Exclusions are said in the descriptions and the docs.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    const CLI::App* parent = app->get_parent();
    if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_help(app, name, mode);
    if (parent == nullptr) {
      // The command is required; CLI11 would show it as optional, since its absence is ours to report.
      std::string help = CLI::Formatter::make_help(app, name, mode);
      replaceFirst(help, "[SUBCOMMAND]", "COMMAND [COMMAND OPTIONS]");
      replaceFirst(help, "\nSubcommands:\n", "\nCommands:\n");
      return help;
    }
    const auto global = parent->get_options([parent](const CLI::Option* o) {
      return o->nonpositional() && !o->get_group().empty() && o != parent->get_help_ptr() &&
             o != parent->get_version_ptr();
    });
    std::string footer = make_footer(app);
    return make_description(app) + make_usage(app, name) + make_positionals(app) + make_groups(app, mode) +
           make_group("Global options", false, global) + (footer.empty() ? "" : "\n" + footer);
  }
  std::string make_option_opts(const CLI::Option* o) const override {
    if (o->get_type_size() == 0) return {};
    std::string s = " " + o->get_type_name();
    if (!o->get_default_str().empty()) s += " (default " + o->get_default_str() + ")";
    return s;
  }
};

std::string commandNames(const CLI::App& app) {
  std::string names;
  for (const auto* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

// The words of the command line that no option or command took, as a message.
std::string unexpected(const std::vector<std::string>& extras, const CLI::App& app) {
  const std::string& first = extras.front();
  if (first.rfind('-', 0) == 0) return "unknown option '" + first + "'";
  if (app.get_subcommands().empty())
    return "unknown command '" + first + "' (the commands are " + commandNames(app) + ")";
  return "unexpected argument '" + first + "' for " + app.get_subcommands().front()->get_name();
}

// The session and the command in it; the exit status, its failure reported.
int runCommand(const Options& opt, const std::function<void(Session&, std::ostream&)>& command,
               const std::string& plotFile) {
  try {
    if (!plotFile.empty()) checkPlotWritable(plotFile);
    Session session(opt);
    // A replay's output waits for the check that the run kept to its capture: values of a run that
    // left it are no values of the meter's.
    std::ostringstream held;
    const bool replaying = !opt.replayFile.empty();
    try {
      command(session, replaying ? static_cast<std::ostream&>(held) : std::cout);
    } catch (...) {
      // A replay that left its capture makes the meter look silent; that is the news, not the link.
      session.checkReplay();
      std::cout << held.str();
      throw;
    }
    session.finish();
    std::cout << held.str();
  } catch (const ToolError& e) {
    return report(e.what(), e.status());
  } catch (const zudrv::CommunicationError& e) {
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

int run(int argc, char** argv) {
  // Scripts and package checks ask for the version alone: it is answered before the command tree,
  // whose building is most of a start's own work.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << versionText() << '\n';
    return std::cout.flush() ? 0 : report("cannot write the output", Exit::Failure);
  }
  CLI::App app{"Shows what a hand-held fibre-optic power meter measures and stores.", "zumeter"};
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("--version", versionText(), "Print the version and the git id of the build, then exit");
  app.require_subcommand(0, 1);
  app.fallthrough();
  app.option_defaults()->always_capture_default();

  Options opt;
  bool json = false;
  bool csv = false;
  auto* simulate =
      app.add_flag("--simulate", opt.simulate,
                   "Use the built-in simulated meter instead of hardware (not with --device, --port or --hid)");
  auto* device =
      app.add_option("--device", opt.devices,
                     "Serial device to use (a path, usb:VID:PID[:SERIAL] for a USB-serial adapter, or "
                     "tcp://HOST:PORT / rfc2217://HOST:PORT on a serial server); again for each further meter")
          ->type_name(kDeviceWord)
          ->default_str("")  // none: the search
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* port = app.add_option("--port", opt.port,
                              "Serial port number to use (0 to 15, see 'zumeter ports'); default: search all")
                   ->type_name("N")
                   ->default_str("")
                   ->check(wholeNumber(0, 15));
  auto* hid =
      app.add_option("--hid", opt.hid, "Search USB-HID for a meter with these ids (hex VID:PID)")->type_name("VID:PID");
  simulate->excludes(device, port, hid);
  app.add_option("--signal", opt.simulateSignal,
                 "With --simulate: readings follow mean=DBM,noise=DB,drift=DB/h,seed=N, as zumeter-sim --signal")
      ->type_name("SPEC")
      ->needs(simulate);
  device->excludes(port);
  app.add_flag("--trace", opt.trace, "Print the library's trace lines on stderr");
  app.add_flag("-v,--verbose", opt.verbose, "Like --trace, and print every packet as hex with ms since the start");
  auto* jsonFlag = app.add_flag("--json", json, "Print one JSON object (JSON lines for watch)");
  app.add_flag("--csv", csv, "Print tables as CSV")->excludes(jsonFlag);
  auto* record =
      app.add_option("--record", opt.recordFile, "Capture the serial traffic into FILE (docs/capture-format.md)")
          ->type_name("FILE");
  auto* replay = app.add_option("--replay", opt.replayFile,
                                "Serve the meter from a capture made with --record (not with the options above)")
                     ->type_name("FILE");
  replay->excludes(simulate, device, port, hid, record);
  // Test aid: makes the simulated meter fall silent after this many readings of watch or serve, or cells of memory.
  app.add_option("--simulate-unplug-after", opt.simulateUnplugAfter)->group("")->needs(simulate);
  // Test aid: the simulated meter acknowledges the command GROUP:CODE but never answers it.
  app.add_option("--simulate-mute", opt.simulateMute)->group("")->needs(simulate);
  // Test aid: after this many cells of memory every reply of the simulated meter carries a wrong
  // checksum, so that each later cell fails on its own while the link holds.
  app.add_option("--simulate-garble-after", opt.simulateGarbleAfter)->group("")->needs(simulate);

  FindOptions findOpt;
  auto* find = app.add_subcommand("find", "Find the meter and show its identity");
  find->add_flag("--all", findOpt.all,
                 "Every meter that answers (USB-HID, then the serial ports, or the --device list), not the first");
  auto* ports = app.add_subcommand("ports", "List the serial ports and what the system knows of them");
  auto* read = app.add_subcommand("read", "Read every live value once");

  SetOptions set;
  auto* setCmd = app.add_subcommand("set", "Set a value and show it as the meter reads it back");
  setCmd->add_option("quantity", set.quantity, "What to set")
      ->required()
      ->check(CLI::IsMember({"wavelength", "reference", "relative", "hold", "source", "return-loss"}, CLI::ignore_case))
      ->type_name("QUANTITY");
  setCmd
      ->add_option("value", set.value,
                   "wavelength: whole nm or up/down; reference: dBm; source: device number; "
                   "the others: on/off (also true/false, yes/no, 1/0)")
      ->required()
      ->type_name("VALUE");
  setCmd->footer(
      "A value the meter cannot hold exactly (1550.5 nm, -5.555 dBm, a wavelength it does not measure at)\n"
      "is refused with exit status 8 before anything is sent; nothing is rounded.");

  MemoryOptions memory;
  auto* memCmd = app.add_subcommand("memory", "List the results stored in the meter's memory");
  memCmd->add_flag("--all", memory.all, "List empty cells too");

  AutoTestOptions autotest;
  auto* atCmd = app.add_subcommand("autotest", "Show the one-way and two-way auto-test results");
  auto* atWavelength =
      atCmd->add_option("-w,--wavelength", autotest.wavelengthNumber, "Two-way wavelength number (1 and up)")
          ->type_name("N")
          ->check(wholeNumber(1, 255));
  atCmd->add_flag("--new", autotest.waitForNew, "Wait for a new two-way reading (up to about 12 s)");

  WatchOptions watch;
  auto* watchCmd = app.add_subcommand("watch", "Print power readings at an interval, for a count or until Ctrl-C");
  watchCmd->add_option("-i,--interval", watch.intervalMs, "Milliseconds between readings")
      ->type_name("MS")
      ->check(numberFrom(50.0, 3600000.0, "ms"));
  watchCmd->add_option("-n,--count", watch.count, "Number of readings (0: until Ctrl-C)")
      ->type_name("N")
      ->check(wholeNumber(0));
  watchCmd->add_option("--plot", watch.plotFile, kPlotHelp)
      ->type_name("FILE")
      ->check(CLI::Validator(plotFileProblem, ""));
  addMqttOptions(*watchCmd, watch.mqtt);

  LogOptions logOpt;
  auto* logCmd = addLogCommand(app, logOpt);
  addMqttOptions(*logCmd, logOpt.mqtt);
  ServeOptions serveOpt;
  auto* serveCmd = addServeCommand(app, serveOpt);
  addMqttOptions(*serveCmd, serveOpt.mqtt);
  addConfigOption(*serveCmd, serveOpt.configFile);
  ScpiOptions scpiOpt;
  auto* scpiCmd = addScpiCommand(app, scpiOpt);
  addConfigOption(*scpiCmd, scpiOpt.configFile);

  // Set after the commands: subcommands copy these from their parent when they are made; the exit
  // table belongs to 'zumeter --help' alone, and the extras are told by unexpected().
  app.allow_extras();

  DoctorOptions doctor;
  auto* doctorCmd = app.add_subcommand("doctor", kDoctorHelp);
  doctorCmd->add_option("--root", doctor.root)->group("");  // test aid: a made-up system
  app.footer(exitStatusList());

  try {
    app.parse(argc, argv);
    if (!app.remaining().empty()) throw CLI::ExtrasError(unexpected(app.remaining(), app), CLI::ExitCodes::ExtrasError);
    if (app.get_subcommands().empty()) {
      // Nothing asked at all (a double-click on Windows): the usage, rather than one line on what
      // is missing; in a window of its own, kept open until it is read.
      if (argc <= 1) {
        std::cout << app.help() << std::flush;
        if (aloneOnConsole()) waitForKey();
        return static_cast<int>(Exit::BadArguments);
      }
      throw CLI::RequiredError("a command (" + commandNames(app) + ")");
    }
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return report(std::string(e.what()) + "; see 'zumeter --help'", Exit::BadArguments);
  }
  opt.format = json ? Format::Json : csv ? Format::Csv : Format::Table;
  // A command that reads a config file takes its meters from it, then its own settings.
  const auto fromConfig = [&opt](const std::string& file, const std::function<void(const Config&)>& use) {
    if (file.empty()) return;
    const Config config = loadConfig(file);
    useConfiguredMeters(config, opt);
    use(config);
  };
  try {
    if (*serveCmd) fromConfig(serveOpt.configFile, [&](const Config& c) { useServeConfig(c, *serveCmd, serveOpt); });
    if (*logCmd) fromConfig(logOpt.configFile, [&](const Config& c) { useLogConfig(c, logOpt); });
    if (*scpiCmd) fromConfig(scpiOpt.configFile, [&](const Config& c) { useScpiConfig(c, *scpiCmd, scpiOpt); });
  } catch (const ToolError& e) {
    return report(e.what(), e.status());
  }
  // An empty device would otherwise fall back to the whole search, the opposite of what was asked.
  if (std::any_of(opt.devices.begin(), opt.devices.end(), [](const std::string& d) { return d.empty(); }))
    return report(std::string("--device needs a path, like ") + kExampleDevice + "; see 'zumeter --help'",
                  Exit::BadArguments);
  autotest.wavelengthGiven = atWavelength->count() > 0;
  if (opt.devices.size() > 1 && *setCmd) return report("set changes one meter; give one --device", Exit::BadArguments);
  if (const auto problem = mqttOptionsProblem(*logCmd     ? logOpt.mqtt
                                              : *serveCmd ? serveOpt.mqtt
                                                          : watch.mqtt);
      !problem.empty())
    return report(problem + "; see 'zumeter --help'", Exit::BadArguments);
  opt.deferDeviceChecks = static_cast<bool>(*doctorCmd);

  // A watch ended by SIGTERM or SIGHUP ends by that signal once the meter is unlinked.
  const int status = runCommand(
      opt,
      [&](Session& session, std::ostream& out) {
        if (*find)
          runFind(session, findOpt, out);
        else if (*ports)
          runPorts(session, out);
        else if (*read)
          runRead(session, out);
        else if (*setCmd)
          runSet(session, set, out);
        else if (*memCmd)
          runMemory(session, memory, out);
        else if (*atCmd)
          runAutoTest(session, autotest, out);
        else if (*watchCmd)
          runWatch(session, watch, out);
        else if (*logCmd)
          runLog(session, logOpt, out);
        else if (*doctorCmd)
          runDoctor(session, doctor, out);
        else if (*serveCmd)
          runServe(session, serveOpt, out);
        else if (*scpiCmd)
          runScpi(session, scpiOpt, out);
      },
      *watchCmd ? watch.plotFile
      : *logCmd ? logOpt.plot
                : std::string());
  // A service stopped by SIGTERM (systemd) or SIGINT ends with its own status: 0, or 1 when data was lost.
  if (!*serveCmd) endBySignalNoted();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    zumeter::utf8Console();
    // The folder of the serial ports' lock files, for tests that keep theirs apart.
    if (const char* locks = std::getenv("ZUMETER_LOCK_DIR"); locks != nullptr) ZURS232::RS232::SetLockDirectory(locks);
    std::vector<std::string> args = zumeter::utf8Arguments(argc, argv);
    std::vector<char*> words;
    for (auto& a : args) words.push_back(a.data());
    words.push_back(nullptr);
    return run(static_cast<int>(args.size()), words.data());
  } catch (...) {
    // Only the set-up of the command line is left to throw here.
    std::cerr << "zumeter: unexpected error while reading the command line" << std::endl;
    return static_cast<int>(zumeter::Exit::Failure);
  }
}
