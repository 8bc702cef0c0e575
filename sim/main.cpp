// zumeter-sim: serves a simulated meter on a pseudo-terminal (and on TCP with --listen), with the
// faults a user asks for, switchable while it runs through a control file.
//
// Its first line on stdout is the pseudo-terminal's path; the lines after it say what else it
// serves. Exit statuses: 0 stopped by SIGINT or SIGTERM, 1 could not start, 2 bad arguments.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zudrvnet_build.h"
#include "zusim/FaultOption.h"
#include "zusim/LiveSim.h"
#include "zusim/Meter.h"
#include "zusim/PtyServer.h"
#include "zusim/TcpServer.h"

namespace {

constexpr const char* kProgram = "zumeter-sim";

enum Exit : int { kOk = 0, kCannotStart = 1, kBadArguments = 2 };

// The type the language lets a signal handler write; the main loop polls it.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// An error with the exit status it calls for. It does not derive from std::exception, so handlers
// for that type let it through to main or to the control loop.
struct Failure {
  int status;
  std::string message;
};

[[noreturn]] void fail(int status, const std::string& message) { throw Failure{status, message}; }

std::string lastErrno() { return std::strerror(errno); }

// A symbolic link to the pty, removed on exit while it still points there. A stale link left by
// an earlier run (one into /dev/pts) is replaced; anything else at the path is left alone.
class Link {
 public:
  // The target is kept so that the destructor can tell this link from one made later.
  Link(std::string path, const std::string& target) : path_(std::move(path)), target_(target) {
    struct stat st {};
    // lstat looks at the link itself, so a stale one whose pty is gone is still found.
    if (::lstat(path_.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode) || readTarget().rfind("/dev/pts/", 0) != 0)
        fail(kCannotStart,
             "--link " + path_ + ": the path exists and is not an old link to a pty; remove it or choose another");
      ::unlink(path_.c_str());
    }
    // symlink does not overwrite, so a path that appeared since the check makes this fail.
    if (::symlink(target.c_str(), path_.c_str()) != 0) fail(kCannotStart, "--link " + path_ + ": " + lastErrno());
  }
  // Another run may have put its own link at this path meanwhile; that one stays.
  ~Link() {
    if (readTarget() == target_) ::unlink(path_.c_str());
  }
  // A copy would remove the link when it went out of scope.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

 private:
  std::string readTarget() const {
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length. A missing path
    // or one that is no link gives an empty string, which fails the prefix test in the
    // constructor.
    const auto n = ::readlink(path_.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  std::string path_;
  std::string target_;
};

// A named pipe that takes one command a line: "fault KIND[:ARG]", "clear", "unplug", "replug", ...
// Made for this user only; a stale pipe of this user is replaced, anything else refused.
class ControlPipe {
 public:
  explicit ControlPipe(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid())
        fail(kCannotStart,
             "--control " + path_ + ": the path exists and is not an old control pipe; remove it or choose another");
      ::unlink(path_.c_str());
    }
    if (::mkfifo(path_.c_str(), 0600) != 0) fail(kCannotStart, "--control " + path_ + ": " + lastErrno());
    // The reading end must be opened first: a non-blocking open for writing fails on a pipe that
    // has no reader.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Held open so that the pipe never reads as ended between two writers.
    keep_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || keep_ < 0) fail(kCannotStart, "--control " + path_ + ": " + lastErrno());
  }
  ~ControlPipe() {
    if (keep_ >= 0) ::close(keep_);
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  ControlPipe(const ControlPipe&) = delete;
  ControlPipe& operator=(const ControlPipe&) = delete;

  // The complete lines that arrived within `waitMs`.
  std::vector<std::string> lines(int waitMs) {
    // One call reads at most 512 bytes; what is left stays in the pipe for the next call. A line
    // cut off by the end of a read waits in pending_ until its newline arrives.
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    // A time-out and a wait broken by a signal both return no lines, which lets the main loop
    // check for a stop.
    if (::poll(&p, 1, waitMs) <= 0) return out;
    char buf[512];
    const auto n = ::read(fd_, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        // A line over kMaxLine is dropped whole, so its first 200 characters are not run as a
        // command. The newline ends the skipping and the next line starts afresh.
        if (!overlong_) out.push_back(pending_);
        pending_.clear();
        overlong_ = false;
      } else if (pending_.size() < kMaxLine) {
        pending_.push_back(buf[i]);
      } else {
        overlong_ = true;
      }
    }
    return out;
  }

 private:
  static constexpr std::size_t kMaxLine = 200;
  std::string path_;
  int fd_ = -1;
  int keep_ = -1;
  std::string pending_;
  bool overlong_ = false;
};

// Builds the fault table from faultKinds(), for both --help and --list-faults.
std::string faultList() {
  std::string s =
      "Faults (--fault KIND[:ARG], repeatable; N and TIME take N@P and TIME@P to hit a share P of the frames only):\n";
  for (const auto& k : zusim::faultKinds()) {
    std::string name = k.name;
    switch (k.arg) {
      case zusim::FaultArg::Probability:
        name += "[:P]";
        break;
      case zusim::FaultArg::Count:
        name += "[:N]";
        break;
      case zusim::FaultArg::Duration:
        // Brackets mark an optional argument; a duration is the one kind here that can be
        // required.
        name += k.argRequired ? ":TIME" : "[:TIME]";
        break;
      case zusim::FaultArg::None:
        break;
    }
    // Pads the name to 18 columns after a two-space indent, so the text starts at column 20, in
    // line with the "host:" line below. A longer name gets a single space.
    s += "  " + name + std::string(name.size() < 18 ? 18 - name.size() : 1, ' ') + k.what + "\n" +
         std::string(20, ' ') + "host: " + k.hostSees + "\n";
  }
  return s;
}

class Simulator {
 public:
  // Serving a host for hours or days, it keeps no record of the frames: nothing reads it here.
  explicit Simulator(std::uint32_t seed) : seed_(seed) { meter_->keepReceived(0); }
  zusim::Meter& meter() { return *meter_; }
  std::shared_ptr<zusim::Meter> shared() { return meter_; }

  // One control line; the answer is a line for stdout, or a Failure for stderr.
  std::string command(const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "fault" && !arg.empty()) return addFault(arg);
    if (verb == "signal" && !arg.empty()) return setSignal(arg);
    if (verb == "clear" && arg.empty()) {
      meter_->clearFaults();
      meter_->unplug(false);
      return "faults cleared";
    }
    if (verb == "unplug" && arg.empty()) return addFault("unplug");
    // As a press of the meter's own relative key.
    if (verb == "relative" && (arg == "on" || arg == "off")) {
      std::lock_guard lock(meter_->mutex());
      meter_->state<zusim::LiveState>().relativeMode = arg == "on";
      return "relative " + arg;
    }
    if (verb == "replug" && arg.empty()) {
      meter_->unplug(false);
      return "plugged in";
    }
    fail(kBadArguments, "control: unknown command '" + line +
                            "' (fault KIND[:ARG], signal SPEC, relative on|off, clear, unplug, replug)");
  }

  std::string addFault(const std::string& option) {
    std::string error;
    const auto f = zusim::parseFault(option, error);
    if (!f) fail(kBadArguments, error);
    // Each fault gets its own seed: with --seed 1 the first uses 1 and the second 2. The order of
    // the faults therefore decides which frames each one hits. A fault that fails to parse uses up
    // no seed.
    zusim::applyFault(*meter_, *f, seed_++);
    return "fault: " + f->text;
  }

  // From now, readings follow the signal; its time starts now.
  std::string setSignal(const std::string& option) {
    std::string error;
    const auto model = zusim::parseSignal(option, error);
    // A bad SPEC stops here, before the lock, and leaves the current signal as it was.
    if (!model) fail(kBadArguments, error);
    // A control command arrives while the server threads may be using the meter, so its state is
    // changed under its mutex.
    std::lock_guard lock(meter_->mutex());
    // Replaces any earlier signal, so both the drift and the noise sequence start over.
    meter_->state<zusim::LiveState>().signal.emplace(*model, zudrv::platform::now());
    return "signal: " + option;
  }

 private:
  std::shared_ptr<zusim::Meter> meter_ = std::make_shared<zusim::Meter>();
  std::uint32_t seed_;
};

int run(int argc, char** argv) {
  CLI::App app{"Serves a simulated meter on a pseudo-terminal and prints the device path to open.", kProgram};
  app.set_version_flag(
      "--version", std::string("zumeter-sim (ZUDrvNet) ") + ZUDRVNET_VERSION + "\nbuilt from git " + ZUDRVNET_GIT_ID,
      "Print the version and the git id of the build, then exit");
  app.footer(faultList() +
             "\nControl file (--control PATH): write one command a line, e.g. echo 'fault no-ack:0.1' > PATH;\n"
             "  fault KIND[:ARG]   add a fault          clear    remove every fault and plug back in\n"
             "  unplug / replug    fall silent / answer again\n"
             "  signal SPEC        readings follow SPEC from now, as --signal\n"
             "  relative on|off    as the meter's own relative key\n"
             "\nExit statuses: 0 stopped by Ctrl-C or SIGTERM, 1 could not start, 2 bad arguments.");
  bool paced = false;
  app.add_flag("--paced", paced, "send at the instrument's 9600 baud instead of at once");
  double drift = 0.0;
  app.add_option("--drift", drift, "let each power reading wander by up to this many dB (default 0)")
      ->type_name("DB")
      ->check(CLI::Validator(
          [](const std::string& v) {
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            return !v.empty() && *end == '\0' && d >= 0 && d < 100 ? std::string()
                                                                   : "'" + v + "' is not a number of dB from 0 up";
          },
          ""));
  std::string signal;
  app.add_option("--signal", signal,
                 "power readings follow MEAN dBm + DRIFT dB per hour + gaussian NOISE dB (standard deviation), "
                 "seeded; e.g. mean=-12.3,noise=0.02,drift=0.05/h,seed=7")
      ->type_name("SPEC");
  std::string link;
  app.add_option("--link", link, "make PATH a symbolic link to the pseudo-terminal, removed on exit")
      ->type_name("PATH");
  std::string listen;
  app.add_option("--listen", listen, "serve the meter over raw TCP on HOST:PORT too (port 0: any free one)")
      ->type_name("HOST:PORT");
  std::vector<std::string> faults;
  app.add_option("--fault", faults, "play this trouble (repeatable; see --list-faults)")->type_name("KIND[:ARG]");
  bool listFaults = false;
  app.add_flag("--list-faults", listFaults, "list the faults and what a host sees of each, then exit");
  std::string control;
  app.add_option("--control", control, "take commands from the named pipe PATH while running")->type_name("PATH");
  std::uint32_t seed = 1;
  app.add_option("--seed", seed, "which frames a fault's probability hits (the same seed, the same frames; default 1)")
      ->type_name("N");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    fail(kBadArguments, std::string(e.what()) + "; see 'zumeter-sim --help'");
  }
  if (listFaults) {
    std::cout << faultList();
    return kOk;
  }

  Simulator sim(seed);
  std::string listenHost;
  std::uint16_t listenPort = 0;
  if (!listen.empty() && !zusim::parseListenAddress(listen, listenHost, listenPort))
    fail(kBadArguments, "--listen " + listen + ": give HOST:PORT, like 127.0.0.1:4001");
  std::vector<std::string> started;
  for (const auto& f : faults) started.push_back(sim.addFault(f));  // bad specs stop us before anything is made
  if (!signal.empty()) started.push_back(sim.setSignal(signal));

  if (paced) sim.meter().setByteTime(zusim::Meter::kByteTime9600);
  sim.meter().state<zusim::LiveState>().powerDrift = drift;
  std::unique_ptr<zusim::PtyServer> pty;
  try {
    pty = std::make_unique<zusim::PtyServer>(sim.shared());
  } catch (const std::exception& e) {
    fail(kCannotStart, e.what());
  }
  std::unique_ptr<zusim::TcpServer> tcp;
  if (!listen.empty()) {
    try {
      tcp = std::make_unique<zusim::TcpServer>(sim.shared(), listenHost, listenPort);
    } catch (const std::exception& e) {
      fail(kCannotStart, e.what());
    }
  }
  std::optional<Link> symlink;
  if (!link.empty()) symlink.emplace(link, pty->devicePath());
  std::optional<ControlPipe> pipe;
  if (!control.empty()) pipe.emplace(control);

  // Before the first line: a client may ask the meter and stop us as soon as it reads them.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::cout << pty->devicePath() << "\n";
  if (symlink) std::cout << "link: " << link << "\n";
  if (tcp) std::cout << "listen: " << tcp->url() << "\n";
  if (pipe) std::cout << "control: " << control << "\n";
  for (const auto& line : started) std::cout << line << "\n";
  std::cout << std::flush;

  while (!g_stop) {
    if (!pipe) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    for (const auto& line : pipe->lines(50)) {
      if (line.empty()) continue;
      try {
        std::cout << sim.command(line) << std::endl;
      } catch (const Failure& f) {
        std::cerr << kProgram << ": " << f.message << std::endl;  // a bad command does not stop the meter
      }
    }
  }
  return kOk;
}

}  // namespace

// Catching here makes the stack unwind, which runs the destructors that remove the link and the
// pipe and stop the servers. Exceptions other than Failure end with the status for "could not
// start".
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    std::cerr << kProgram << ": " << f.message << std::endl;
    return f.status;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << std::endl;
    return kCannotStart;
  }
}
