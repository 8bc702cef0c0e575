// zumeter end to end: the built tool as a subprocess against its built-in simulated meter on a
// pseudo-terminal; its output parsed back, its exit statuses and its stderr lines checked.
// Built only with the tool (ZUMETER_PATH comes from the build).

#ifdef ZUMETER_PATH

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZUDrvNet/ports/RS232.h"
#include "support/Ser2Net.h"
#include "support/Subprocess.h"
#include "zusim/LiveSim.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 30s;

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> csvCells(const std::string& line) {
  // zumeter quotes no cell of these outputs: labels and numbers hold no commas.
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ',')) cells.push_back(cell);
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

// Runs zumeter with `args`; `whileRunning` (if given) is called with the child's pid and the path
// of its stdout once it runs, to signal it.
Outcome zumeter(std::vector<std::string> args,
                const std::function<void(pid_t, const std::string&)>& whileRunning = nullptr) {
  const std::string dir = ::testing::TempDir();
  const std::string outPath = dir + "zumeter_out_" + std::to_string(::getpid());
  const std::string errPath = dir + "zumeter_err_" + std::to_string(::getpid());
  std::vector<char*> argv;
  std::string exe = ZUMETER_PATH;
  argv.push_back(exe.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome r;
  if (pid < 0) return r;
  if (whileRunning) whileRunning(pid, outPath);
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  int ws = 0;
  while (::waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      ADD_FAILURE() << "zumeter did not finish within the limit";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

// The stdout of a shell command line.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A failure is one line on stderr that names itself as zumeter's.
void expectOneLineError(const Outcome& r) {
  const auto l = lines(r.err);
  ASSERT_EQ(l.size(), 1u) << r.err;
  EXPECT_EQ(l[0].rfind("zumeter: ", 0), 0u) << l[0];
}

TEST(ToolZumeter, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inErr;  // part of the one stderr line; empty for success
    std::string inOut;
  };
  const Case cases[] = {
      {{"--device", "/nonexistent/ttyUSB9", "find"}, 4, "no such device: /nonexistent/ttyUSB9", ""},
      {{"--device", "/dev/null", "find"}, 5, "/dev/null is not a serial device", ""},
      {{"--device", "", "find"}, 2, "--device needs a path", ""},
      {{"--device", "usb:0000:0000", "find"}, 4, "no USB-serial adapter matches usb:0000:0000", ""},
      {{"--device", "usb:xyz", "find"}, 2, "bad USB selector", ""},
      {{"--device", "tcp://meter.lab", "find"}, 2, "bad network device 'tcp://meter.lab'", ""},
      {{"--port", "16", "find"}, 2, "--port", ""},
      {{"--simulate", "--port", "3", "find"}, 2, "excludes", ""},
      {{"frobnicate"}, 2, "see 'zumeter --help'", ""},
      {{"--simulate", "set", "hold", "maybe"}, 2, "on or off", ""},
      // Outside the wavelength code's range the library would send code 0: refused before sending.
      {{"--simulate", "set", "wavelength", "2000"}, 8, "wavelength 2000 nm: the meter takes 600 to 1879 nm", ""},
      // In range, but not a wavelength this meter measures at: refused before it is sent.
      {{"--simulate", "set", "wavelength", "1490"}, 8, "does not measure at 1490 nm; it measures at 1310, 1550", ""},
      // Beyond 99.99 the library would send 0.00 dBm.
      {{"--simulate", "set", "reference", "-150"}, 8, "reference -150 dBm: the meter takes -99.99 to 99.99 dBm", ""},
      // Refused in the same words whether the number is no whole one or beyond the meter's devices.
      {{"--simulate", "set", "source", "3"}, 8, "no light-source device 3; give a whole device number from 1 to 2", ""},
      {{"--simulate", "set", "wavelength", "1490.0"}, 8, "does not measure at 1490 nm;", ""},
      {{"--simulate", "--csv", "set", "reference", "-7.25"}, 0, "", "reference_dbm,-7.25,dBm"},
      {{"--simulate", "set", "wavelength", "up"}, 0, "", "1550 nm"},
      {{"bogus"}, 2, "unknown command 'bogus' (the commands are find, ports", ""},
      {{"--frobnicate", "find"}, 2, "unknown option '--frobnicate'", ""},
      {{"--simulate"}, 2, "a command (find, ports", ""},
      {{"--simulate", "watch", "-n", "-1"}, 2, "--count: -1 is not a whole number from 0 up;", ""},
      {{"--simulate", "watch", "-i", "abc"}, 2, "--interval: 'abc' is not a number;", ""},
      {{"--simulate", "watch", "-i", "10"}, 2, "--interval: 10 is out of range; give 50 to 3600000 ms", ""},
      {{"--simulate", "set", "reference", "0x10"}, 2, "'0x10' is not a number for the reference", ""},
      {{"--simulate", "set", "reference", "inf"}, 2, "'inf' is not a number", ""},
      // Values the meter cannot hold exactly are refused before the meter is even looked for:
      // -v would show a packet otherwise.
      {{"--simulate", "-v", "set", "reference", "-5.555"},
       8,
       "reference -5.555 dBm: the meter takes steps of 0.01",
       ""},
      {{"--simulate", "-v", "set", "wavelength", "1550.5"}, 8, "wavelength 1550.5 nm: the meter takes whole nm", ""},
      {{"--simulate", "-v", "set", "source", "1.5"},
       8,
       "no light-source device 1.5; give a whole device number from 1 up",
       ""},
      {{"--simulate", "--csv", "set", "reference", "-5.550"}, 0, "", "reference_dbm,-5.55,dBm"},
      {{"--simulate", "autotest", "-w", "3"}, 9, "no two-way result for wavelength number 3", ""},
      // The plot's folder is checked before the session, so nothing is printed first.
      {{"--simulate", "watch", "-n", "1", "--plot", "/nonexistent/p.svg"},
       1,
       "cannot write the plot /nonexistent/p.svg",
       ""},
      // A capture that cannot be written is a failure, as the output and the plot are.
      {{"--simulate", "--record", "/dev/full", "read"}, 1, "cannot write the capture file /dev/full: ", ""},
      // What someone typed is shown escaped: it can neither break the one line nor drive the terminal.
      {{"--device", "/dev/x\n\033[2J\xc2\x9b", "find"}, 4, "no such device: /dev/x\\n\\x1b[2J\\u009b;", ""},
      {{"--device", "/dev/null", "--device", "/dev/null", "set", "hold", "on"}, 2, "set changes one meter", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome r = zumeter(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      expectOneLineError(r);
      EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    }
  }
}

// A pseudo-terminal with nobody on its master side: a port where no meter answers.
class SilentPty {
 public:
  SilentPty() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) slave_ = ::ptsname(master_);
  }
  ~SilentPty() {
    if (master_ >= 0) ::close(master_);
  }
  SilentPty(const SilentPty&) = delete;
  SilentPty& operator=(const SilentPty&) = delete;
  const std::string& slave() const { return slave_; }
  // Whether a byte was sent down the line and waits at the master.
  [[nodiscard]] bool sentTo() const {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

 private:
  int master_;
  std::string slave_;
};

TEST(ToolZumeter, APortAnotherProgramHoldsIsReportedBusy) {
  const SilentPty pty;
  ASSERT_FALSE(pty.slave().empty());
  ZURS232::RS232::SetDevicePath(9, pty.slave());
  ZURS232::RS232 holder;  // this test process is the other program
  ASSERT_TRUE(holder.Open(9, 9600));

  const Outcome r = zumeter({"--device", pty.slave(), "find"});
  EXPECT_EQ(r.status, 5) << r.err;
  expectOneLineError(r);
  EXPECT_NE(r.err.find(pty.slave() + " is in use by another program"), std::string::npos) << r.err;

  holder.Close();
  ZURS232::RS232::SetDevicePath(9, "");
}

// Holds `device` open as a terminal program does, without a lock, until destroyed; `reads` takes
// what comes in, as minicom does, else it only holds the device.
class PlainHolder {
 public:
  PlainHolder(const std::string& device, bool reads) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's own (a pty master) goes along: the holder is a program apart.
      for (int inherited = 3; inherited < 1024; ++inherited) ::close(inherited);
      const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0) ::_exit(1);
      char buf[256];
      for (;;) {
        if (!reads || ::read(fd, buf, sizeof buf) <= 0) ::pause();
      }
    }
    // Until its descriptor shows, the holder is not there yet.
    for (int i = 0; i < 200 && !holds(device); ++i) std::this_thread::sleep_for(10ms);
  }
  ~PlainHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PlainHolder(const PlainHolder&) = delete;
  PlainHolder& operator=(const PlainHolder&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  [[nodiscard]] bool holds(const std::string& device) const {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd/";
    for (int fd = 0; fd < 16; ++fd) {
      char target[256] = {};
      if (::readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0 && device == target)
        return true;
    }
    return false;
  }
  pid_t pid_ = -1;
};

TEST(ToolZumeter, APortAnotherProgramOpenedWithoutALockIsNamedWhenNoMeterAnswers) {
  const SilentPty pty;
  ASSERT_FALSE(pty.slave().empty());
  const PlainHolder held(pty.slave(), false);

  const Outcome r = zumeter({"--device", pty.slave(), "find"});
  EXPECT_EQ(r.status, 5) << r.err;
  expectOneLineError(r);
  EXPECT_NE(r.err.find("which another program holds open too: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(pid " + std::to_string(held.pid()) + ")"), std::string::npos) << r.err;
}

TEST(ToolZumeter, APortLockedByAnotherProgramIsNamedAtOnceWithoutAnExchange) {
  const SilentPty pty;
  ASSERT_FALSE(pty.slave().empty());
  const std::string locks = ::testing::TempDir() + "zumeter-locks-" + std::to_string(::getpid());
  ::mkdir(locks.c_str(), 0700);
  // A program that holds the port by its lock file only, as minicom does before it opens it.
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::pause();
    ::_exit(0);
  }
  std::string name = pty.slave().substr(5);
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string lock = locks + "/LCK.." + name;
  { std::ofstream(lock) << std::setw(10) << holder << '\n'; }
  ::setenv("ZUMETER_LOCK_DIR", locks.c_str(), 1);
  const Outcome r = zumeter({"--device", pty.slave(), "read"});
  ::unsetenv("ZUMETER_LOCK_DIR");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(r.status, 5) << r.err;
  expectOneLineError(r);
  EXPECT_NE(r.err.find(pty.slave() + " is in use by another program: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(pid " + std::to_string(holder) + ")"), std::string::npos) << r.err;
  EXPECT_FALSE(pty.sentTo()) << "the port was used in spite of its lock";
  std::filesystem::remove_all(locks);
}

// A simulated meter served by zumeter-sim, a program apart; its device is the first line it prints.
struct SimProcess : zutest::Subprocess {
  explicit SimProcess(std::vector<std::string> args = {}) : Subprocess(ZUMETER_SIM_PATH, std::move(args)) {
    device = line();
  }
  ~SimProcess() { wait(true); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  std::string device;
};

TEST(ToolZumeter, EveryCommandNamesAProgramThatTakesTheMeterAnswers) {
  // zumeter-sim holds its own pseudo-terminal open too: that is never another program.
  const SimProcess sim;
  ASSERT_EQ(sim.device.rfind("/dev/", 0), 0u) << sim.device;
  ASSERT_EQ(zumeter({"--device", sim.device, "find"}).status, 0);

  const PlainHolder reader(sim.device, true);
  const std::string who = "which another program holds open too: ";
  const std::string pid = "(pid " + std::to_string(reader.pid()) + ")";
  const std::vector<std::vector<std::string>> commands = {
      {"find"}, {"read"}, {"watch", "-n", "3", "-i", "50"}, {"doctor"}};
  for (const auto& command : commands) {
    std::vector<std::string> args = {"--device", sim.device};
    args.insert(args.end(), command.begin(), command.end());
    SCOPED_TRACE(command.front());
    const Outcome r = zumeter(args);
    EXPECT_EQ(r.status, 5) << r.err;
    expectOneLineError(r);
    EXPECT_NE(r.err.find(who), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(pid), std::string::npos) << r.err;
    if (command.front() == "doctor") {
      // Every check runs, and the busy device has a finding of its own.
      EXPECT_NE(r.out.find("info  hid "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("fail  busy          " + sim.device + ": held open by process "), std::string::npos)
          << r.out;
    }
  }
}

TEST(ToolZumeter, DoctorRunsItsChecksOnAPortAnotherZumeterHolds) {
  const SimProcess sim;
  Outcome doctor;
  pid_t watcher = 0;
  const Outcome watch = zumeter({"--device", sim.device, "watch", "-i", "50"}, [&](pid_t pid, const std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && lines(slurp(out)).size() < 2)
      std::this_thread::sleep_for(20ms);
    const std::string err = ::testing::TempDir() + "zumeter_doctor_" + std::to_string(::getpid());
    doctor.out =
        capture(std::string(ZUMETER_PATH) + " --device " + sim.device + " doctor 2>" + err + "; echo \"status $?\"");
    doctor.err = slurp(err);
    ::unlink(err.c_str());
    ::kill(pid, SIGINT);
    watcher = pid;
  });
  EXPECT_EQ(watch.status, 0) << watch.err;
  EXPECT_NE(doctor.out.find("status 5\n"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("info  hid "), std::string::npos) << doctor.out;
  const std::string holder = "zumeter (pid " + std::to_string(watcher) + ")";
  EXPECT_NE(doctor.out.find("fail  busy          " + sim.device + ": held open by process " + holder),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("fail  search        " + sim.device + " is in use by another program: " + holder),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.err.find("zumeter: "), std::string::npos) << doctor.err;
}

TEST(ToolZumeter, ASignalDuringATransferPutsThePortSettingsBack) {
  // Every answer late, so that each command is still under way when the signal comes.
  const SimProcess sim({"--fault", "slow:200ms"});
  const int fd = ::open(sim.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(fd, &before), 0);
  ::cfsetspeed(&before, B4800);
  before.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
  ASSERT_EQ(::tcgetattr(fd, &before), 0);

  const std::pair<const char*, int> cases[] = {{"memory", SIGINT}, {"read", SIGTERM}, {"autotest", SIGHUP}};
  for (const auto& [command, sig] : cases) {
    SCOPED_TRACE(command);
    const Outcome r = zumeter({"--device", sim.device, command}, [&, sig = sig](pid_t pid, const std::string&) {
      // The library has the port once it runs at 9600 baud; a little later the command is under way.
      termios now{};
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline && ::tcgetattr(fd, &now) == 0 && ::cfgetospeed(&now) != B9600)
        std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(1500ms);
      ::kill(pid, sig);
    });
    EXPECT_EQ(r.signal, sig) << r.status << " " << r.err;
    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    EXPECT_EQ(::cfgetospeed(&after), B4800);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
  }
  ::close(fd);
}

TEST(ToolZumeter, AClosedOutputEndsWatchWhenSigpipeIsIgnored) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string errPath = ::testing::TempDir() + "zumeter_pipe_err_" + std::to_string(::getpid());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Ignored signals stay ignored across exec, as under a shell that ignores SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, STDERR_FILENO);
    ::execl(ZUMETER_PATH, ZUMETER_PATH, "--simulate", "--csv", "watch", "-i", "50", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // `| head -2`: two lines, then the reader goes.
  std::string got;
  char c = 0;
  while (std::count(got.begin(), got.end(), '\n') < 2 && ::read(out[0], &c, 1) == 1) got += c;
  ::close(out[0]);
  int ws = 0;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (::waitpid(pid, &ws, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (std::chrono::steady_clock::now() >= deadline) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &ws, 0);
    FAIL() << "watch went on after its output closed";
  }
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 1);
  const std::string err = slurp(errPath);
  ::unlink(errPath.c_str());
  EXPECT_EQ(lines(err).size(), 1u) << err;
  EXPECT_NE(err.find("zumeter: cannot write the output"), std::string::npos) << err;
}

TEST(ToolZumeter, AMemoryListingThatStoppedShortSaysSo) {
  // The meter falls silent after three cells of the hundred it says it holds.
  const Outcome r = zumeter({"--simulate", "--simulate-unplug-after", "3", "--json", "memory", "--all"});
  EXPECT_EQ(r.status, 6) << r.err;
  expectOneLineError(r);
  const json mem = json::parse(r.out);
  EXPECT_EQ(mem["count"], 100);
  EXPECT_EQ(mem["complete"], false);
  EXPECT_TRUE(mem["used"].is_null()) << r.out;  // no count made of the cells that happened to be read
  EXPECT_NE(mem["error"].get<std::string>().find("memory cell 3"), std::string::npos) << r.out;
  EXPECT_EQ(mem["cells"].size(), 3u);

  const Outcome table = zumeter({"--simulate", "--simulate-unplug-after", "3", "memory"});
  EXPECT_EQ(table.status, 6);
  EXPECT_EQ(lines(table.out).at(0).rfind("Memory: 100 cells, the listing stopped after 3 (", 0), 0u) << table.out;

  const Outcome whole = zumeter({"--simulate", "--json", "memory"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(json::parse(whole.out)["complete"], true);
}

TEST(ToolZumeter, AMemoryListingWithFailedCellsIsNotCompleteAndCountsNoCellsInUse) {
  // Every cell after the fifth fails on its own while the link holds.
  const Outcome r = zumeter({"--simulate", "--simulate-garble-after", "5", "--json", "memory", "--all"});
  EXPECT_EQ(r.status, 7) << r.err;
  const json mem = json::parse(r.out);
  EXPECT_EQ(mem["count"], 100);
  EXPECT_EQ(mem["complete"], false) << r.out;
  EXPECT_TRUE(mem["used"].is_null()) << r.out;
  EXPECT_EQ(mem["error"], "95 cells could not be read");
  EXPECT_EQ(mem["cells"].size(), 100u);

  const Outcome table = zumeter({"--simulate", "--simulate-garble-after", "5", "memory"});
  EXPECT_EQ(table.status, 7);
  EXPECT_EQ(lines(table.out).at(0),
            "Memory: 100 cells, 95 cells could not be read (levels in dBm, return losses in dB)")
      << table.out;
}

// Two meters in one run. The watch needs meters that tick on their own (each zudrv::Meter with
// its own ticks); the calls in turn of the other commands need nothing more.
TEST(ToolZumeter, SeveralDevicesShowEachMeterInTurn) {
  const SimProcess a;
  const SimProcess b;
  const std::vector<std::string> both = {"--device", a.device, "--device", b.device};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = both;
    args.insert(args.end(), more.begin(), more.end());
    return zumeter(args);
  };

  for (const char* command : {"find", "read", "autotest", "memory"}) {
    SCOPED_TRACE(command);
    const Outcome r = with({"--json", command});
    ASSERT_EQ(r.status, 0) << r.err;
    const json all = json::parse(r.out);
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["meter"]["device"], a.device);
    EXPECT_EQ(all[1]["meter"]["device"], b.device);
    EXPECT_EQ(all[1]["meter"]["serial_number"], 4660);
  }
  EXPECT_EQ(json::parse(with({"--json", "read"}).out)[1]["power_dbm"], zusim::LiveState().powerDbm);

  const Outcome watch = with({"--csv", "watch", "-n", "3", "-i", "100"});
  ASSERT_EQ(watch.status, 0) << watch.err;
  const auto rows = lines(watch.out);
  ASSERT_EQ(rows.size(), 7u) << watch.out;
  EXPECT_EQ(rows[0], "meter,seq,time,time_s,power_dbm,wavelength_nm,reference_dbm,relative_db");
  std::map<std::string, int> perMeter;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto cells = csvCells(rows[i]);
    ASSERT_EQ(cells.size(), 8u) << rows[i];
    ++perMeter[cells[0]];
    EXPECT_NEAR(std::stod(cells[4]), zusim::LiveState().powerDbm, 0.005);
  }
  EXPECT_EQ(perMeter["4660 " + a.device], 3);
  EXPECT_EQ(perMeter["4660 " + b.device], 3);

  // The plot of several meters: a series each, named in the legend as the rows name them.
  const std::string svg = ::testing::TempDir() + "two-meters.svg";
  const Outcome plotted = with({"watch", "-n", "2", "-i", "100", "--plot", svg});
  ASSERT_EQ(plotted.status, 0) << plotted.err;
  const std::string drawn = slurp(svg);
  EXPECT_NE(drawn.find("Power of 2 meters"), std::string::npos);
  EXPECT_NE(drawn.find("4660 " + a.device), std::string::npos);
  EXPECT_NE(drawn.find("4660 " + b.device), std::string::npos);
  std::remove(svg.c_str());

  const Outcome jsonLines = with({"--json", "watch", "-n", "2", "-i", "100"});
  ASSERT_EQ(jsonLines.status, 0) << jsonLines.err;
  for (const auto& l : lines(jsonLines.out)) EXPECT_EQ(json::parse(l)["meter"]["serial_number"], 4660) << l;

  // One meter missing ends the command before anything is shown, naming it.
  const Outcome missing = zumeter({"--device", a.device, "--device", "/nonexistent/ttyUSB9", "read"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.out, "");
  expectOneLineError(missing);
}

// find --all lists the meters that answer and passes over a device that stays silent; its output
// has the several-meter form even for one meter, and none answering is find's failure.
TEST(ToolZumeter, FindAllListsEveryMeterThatAnswers) {
  const SimProcess a;
  const SimProcess b;
  const SilentPty silent;
  ASSERT_FALSE(silent.slave().empty());

  const Outcome r =
      zumeter({"--device", a.device, "--device", silent.slave(), "--device", b.device, "--json", "find", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json all = json::parse(r.out);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 2u) << r.out;
  EXPECT_EQ(all[0]["meter"]["device"], a.device);
  EXPECT_EQ(all[0]["port"], 1);
  EXPECT_EQ(all[1]["meter"]["device"], b.device);
  EXPECT_EQ(all[1]["port"], 3);
  for (const auto& m : all) {
    EXPECT_EQ(m["meter"]["serial_number"], 4660);
    EXPECT_EQ(m["serial_number"], 4660);
  }

  const Outcome csv = zumeter({"--device", a.device, "--device", b.device, "--csv", "find", "--all"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto rows = lines(csv.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "meter,key,value,unit");
  EXPECT_NE(std::find(rows.begin(), rows.end(), "4660 " + b.device + ",device," + b.device + ","), rows.end())
      << csv.out;

  const Outcome table = zumeter({"--device", b.device, "find", "--all"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(lines(table.out).at(0), "Meter 4660 " + b.device) << table.out;

  const Outcome none = zumeter({"--device", silent.slave(), "--json", "find", "--all"});
  EXPECT_EQ(none.status, 3) << none.err;
  EXPECT_EQ(none.out, "");
  expectOneLineError(none);
  EXPECT_NE(none.err.find("no meter answered on " + silent.slave()), std::string::npos) << none.err;
}

TEST(ToolZumeter, FindAndReadReportTheSimulatedMeter) {
  const Outcome find = zumeter({"--simulate", "--json", "find"});
  ASSERT_EQ(find.status, 0) << find.err;
  const json id = json::parse(find.out);
  EXPECT_EQ(id["port"], 1);
  EXPECT_EQ(id["serial_number"], 4660);
  EXPECT_EQ(id["firmware_version"], "5.17");
  EXPECT_EQ(id["return_loss_supported"], true);
  EXPECT_EQ(id["device"].get<std::string>().rfind("/dev/", 0), 0u);

  const zusim::LiveState live;
  const Outcome read = zumeter({"--simulate", "--json", "read"});
  ASSERT_EQ(read.status, 0) << read.err;
  const json v = json::parse(read.out);
  EXPECT_DOUBLE_EQ(v["power_dbm"].get<double>(), live.powerDbm);
  EXPECT_DOUBLE_EQ(v["reference_dbm"].get<double>(), live.referenceDbm);
  EXPECT_EQ(v["wavelength_nm"].get<double>(), live.wavelength());
  ASSERT_EQ(v["wavelengths_nm"].size(), live.wavelengths.size());
  for (std::size_t i = 0; i < live.wavelengths.size(); ++i)
    EXPECT_EQ(v["wavelengths_nm"][i].get<double>(), live.wavelengths[i]);
  EXPECT_EQ(v["source_devices"], live.sourceWavelengths.size());
  EXPECT_EQ(v["source_device"], live.currentDevice);
  EXPECT_DOUBLE_EQ(v["return_loss_db"].get<double>(), live.returnLossDb);
  EXPECT_EQ(v["relative_mode"], false);
}

TEST(ToolZumeter, ACaptureReplaysToTheSameResultAndADifferentRunIsReported) {
  const std::string capture = ::testing::TempDir() + "zumeter_capture_" + std::to_string(::getpid()) + ".txt";
  const Outcome recorded = zumeter({"--simulate", "--record", capture, "--json", "read"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const Outcome replayed = zumeter({"--replay", capture, "--json", "read"});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(json::parse(replayed.out), json::parse(recorded.out));

  // A different command leaves the capture: one line with the capture's line, and its own status
  // rather than the silent meter's.
  const Outcome other = zumeter({"--replay", capture, "find"});
  EXPECT_EQ(other.status, 10);
  expectOneLineError(other);
  EXPECT_NE(other.err.find("the run left the capture: the library wrote"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("where the recording has line "), std::string::npos) << other.err;
  // The values of a run that left its capture are none of the meter's: nothing on stdout.
  for (const char* command : {"autotest", "memory"}) {
    SCOPED_TRACE(command);
    const Outcome left = zumeter({"--replay", capture, command});
    EXPECT_EQ(left.status, 10) << left.err;
    EXPECT_EQ(left.out, "");
    expectOneLineError(left);
  }
  ::unlink(capture.c_str());
}

TEST(ToolZumeter, PortsShowsOnlyThePortsTheRunOpens) {
  const Outcome sim = zumeter({"--simulate", "--csv", "ports"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const auto l = lines(sim.out);
  ASSERT_EQ(l.size(), 2u) << sim.out;
  EXPECT_EQ(csvCells(l[1]).at(0), "1");
  const SimProcess first;
  const SimProcess second;
  const Outcome two = zumeter({"--device", first.device, "--device", second.device, "--json", "ports"});
  ASSERT_EQ(two.status, 0) << two.err;
  const json ports = json::parse(two.out)["ports"];
  ASSERT_EQ(ports.size(), 2u) << two.out;
  EXPECT_EQ(ports[0]["port"], 1);
  EXPECT_EQ(ports[1]["device"], second.device);
}

// A reply cut short is the line's doing; the advice about the meter's keys is for a refused command.
TEST(ToolZumeter, AReplyCutShortIsNotBlamedOnTheKeys) {
  const SimProcess sim({"--fault", "cut-train"});
  const Outcome r = zumeter({"--device", sim.device, "autotest"});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "");
  expectOneLineError(r);
  EXPECT_NE(r.err.find("reply came late, short or garbled; check the cable"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("keys"), std::string::npos) << r.err;
}

// A server that takes the connection and never answers the RFC 2217 port settings is told apart
// from one that cannot be reached, as the trace tells them apart.
TEST(ToolZumeter, AnRfc2217ServerThatNeverSetsThePortUpIsNamedSo) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The kernel takes the connection into the backlog: accepted, and nothing ever answered.
  const Outcome silent = zumeter({"--device", "rfc2217://" + where, "find"});
  EXPECT_EQ(silent.status, 5) << silent.err;
  expectOneLineError(silent);
  EXPECT_NE(silent.err.find("connected to rfc2217://" + where + ", but no RFC 2217 answer to the port settings"),
            std::string::npos)
      << silent.err;
  ::close(listener);
  const Outcome refused = zumeter({"--device", "rfc2217://" + where, "find"});
  EXPECT_EQ(refused.status, 5) << refused.err;
  EXPECT_NE(refused.err.find("cannot connect to rfc2217://" + where), std::string::npos) << refused.err;
}

// ser2net refuses a port whose device another client holds, in words, and closes; a server that
// goes away mid-run is named, not the meter's cable.
TEST(ToolZumeter, ASerialServerThatRefusesOrClosesThePortIsNamedSo) {
  ZUTEST_NEED_SER2NET();
  const SimProcess sim;
  zutest::Ser2Net server({{sim.device, false}, {sim.device, false}, {sim.device, true}}, ::testing::TempDir());
  ASSERT_TRUE(server.running());
  const int holder = server.connectClient(0);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(server.refusesClients(1));
  for (std::size_t i : {1, 2}) {
    const Outcome r = zumeter({"--device", server.url(i), "read"});
    EXPECT_EQ(r.status, 5) << r.err;
    expectOneLineError(r);
    EXPECT_NE(r.err.find("the server says the port is in use: " + server.url(i)), std::string::npos) << r.err;
  }
  ::close(holder);

  const Outcome r = zumeter({"--device", server.url(0), "watch", "-i", "50"}, [&](pid_t, const std::string& out) {
    std::error_code ec;
    for (int i = 0; i < 1000 && (std::filesystem::file_size(out, ec) == 0 || ec); ++i)
      std::this_thread::sleep_for(10ms);
    server.stop();
  });
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find("the server closed the connection to " + server.url(0)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cable"), std::string::npos) << r.err;
}

TEST(ToolZumeter, MemoryAsJsonAndCsvAgree) {
  const Outcome j = zumeter({"--simulate", "--json", "memory"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.err, "");  // no progress bar when stderr is not a terminal
  const json mem = json::parse(j.out);
  ASSERT_GT(mem["count"].get<int>(), 0);
  ASSERT_EQ(mem["used"], mem["cells"].size());
  ASSERT_GT(mem["used"].get<int>(), 0);

  const Outcome c = zumeter({"--simulate", "--csv", "memory"});
  ASSERT_EQ(c.status, 0) << c.err;
  const auto rows = lines(c.out);
  ASSERT_FALSE(rows.empty());
  const auto header = csvCells(rows[0]);
  auto col = [&](const std::string& key) {
    const auto it = std::find(header.begin(), header.end(), key);
    EXPECT_NE(it, header.end()) << key;
    return static_cast<std::size_t>(it - header.begin());
  };
  // One CSV row per stored wavelength, in the order of the JSON cells.
  std::size_t row = 1;
  bool sawBiDir = false;
  for (const auto& cell : mem["cells"]) {
    SCOPED_TRACE(cell.dump());
    ASSERT_FALSE(cell["type"].is_null());
    EXPECT_FALSE(cell["label"].get<std::string>().empty());
    for (const auto& w : cell["wavelengths"]) {
      ASSERT_LT(row, rows.size());
      const auto cells = csvCells(rows[row++]);
      ASSERT_EQ(cells.size(), header.size());
      EXPECT_EQ(cells[col("index")], std::to_string(cell["index"].get<int>()));
      EXPECT_EQ(cells[col("label")], cell["label"].get<std::string>());
      EXPECT_NEAR(std::stod(cells[col("wavelength_nm")]), w["wavelength_nm"].get<double>(), 0.5);
      EXPECT_EQ(cells[col("type")], cell["type"].get<std::string>());
      if (w["power_dbm"].is_null()) {
        EXPECT_EQ(cells[col("power_dbm")], "");
      } else {
        EXPECT_NEAR(std::stod(cells[col("power_dbm")]), w["power_dbm"].get<double>(), 0.005);
      }
    }
    // A two-way cell carries the far unit's values; a meter cell has no return loss.
    if (cell["type"] == "bidir-auto-test") {
      sawBiDir = true;
      EXPECT_FALSE(cell["wavelengths"][0]["remote_power_dbm"].is_null());
      EXPECT_FALSE(cell["remote_serial"].is_null());
    }
    if (cell["type"] == "meter") {
      EXPECT_TRUE(cell["wavelengths"][0]["return_loss_db"].is_null());
    }
  }
  EXPECT_EQ(row, rows.size());
  EXPECT_TRUE(sawBiDir);
}

TEST(ToolZumeter, WatchPrintsReadingsAndReportsAnUnplugMidWatch) {
  const zusim::LiveState live;
  const Outcome csv = zumeter({"--simulate", "--csv", "watch", "-n", "3", "-i", "100"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto rows = lines(csv.out);
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_EQ(rows[0], "seq,time,time_s,power_dbm,wavelength_nm,reference_dbm,relative_db");
  long long lastSeq = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto cells = csvCells(rows[i]);
    ASSERT_EQ(cells.size(), 7u);
    EXPECT_GT(std::stoll(cells[0]), lastSeq);
    lastSeq = std::stoll(cells[0]);
    // ISO 8601 UTC with milliseconds: 2026-12-24T11:59:25.123Z
    EXPECT_EQ(cells[1].size(), 24u) << cells[1];
    EXPECT_EQ(cells[1][10], 'T');
    EXPECT_EQ(cells[1].back(), 'Z');
    EXPECT_NEAR(std::stod(cells[3]), live.powerDbm, 0.005);
    EXPECT_NEAR(std::stod(cells[6]), live.powerDbm - live.referenceDbm, 0.005);
  }

  const Outcome lost =
      zumeter({"--simulate", "--json", "watch", "-n", "10", "-i", "100", "--simulate-unplug-after", "2"});
  EXPECT_EQ(lost.status, 6);
  expectOneLineError(lost);
  EXPECT_NE(lost.err.find("stopped answering after 2 readings"), std::string::npos) << lost.err;
  // The reading that found the meter silent keeps its row and its time, with no values.
  const auto jl = lines(lost.out);
  ASSERT_EQ(jl.size(), 3u) << lost.out;
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(json::parse(jl[i])["power_dbm"].get<double>(), live.powerDbm, 0.005);
  const json failed = json::parse(jl[2]);
  EXPECT_TRUE(failed["power_dbm"].is_null());
  EXPECT_TRUE(failed["relative_db"].is_null());
  EXPECT_GT(failed["time_s"].get<double>(), json::parse(jl[1])["time_s"].get<double>());
  EXPECT_FALSE(failed["time"].get<std::string>().empty());
}

TEST(ToolZumeter, AValueTheMeterDidNotGiveIsMissingNeverAZero) {
  // The meter acknowledges the serial-number and the power request but never answers them.
  const Outcome find = zumeter({"--simulate", "--simulate-mute", "6:10", "find"});
  EXPECT_EQ(find.status, 7) << find.err;
  expectOneLineError(find);
  EXPECT_NE(find.out.find("Serial number      -\n"), std::string::npos) << find.out;
  const Outcome read = zumeter({"--simulate", "--simulate-mute", "7:16", "--json", "read"});
  EXPECT_EQ(read.status, 7) << read.err;
  expectOneLineError(read);
  const json v = json::parse(read.out);
  EXPECT_TRUE(v["power_dbm"].is_null()) << read.out;
  EXPECT_DOUBLE_EQ(v["reference_dbm"].get<double>(), zusim::LiveState().referenceDbm);
}

TEST(ToolZumeter, CtrlCEndsWatchCleanlyAndWritesThePlot) {
  const std::string plot = ::testing::TempDir() + "zumeter_plot_" + std::to_string(::getpid()) + ".svg";
  const Outcome r =
      zumeter({"--simulate", "-v", "watch", "-i", "100", "--plot", plot}, [](pid_t pid, const std::string& out) {
        // Ctrl-C once two readings are out.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && lines(slurp(out)).size() < 3)
          std::this_thread::sleep_for(20ms);
        ::kill(pid, SIGINT);
      });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(lines(r.out).size(), 3u) << r.out;
  // -v shows the packets with the ms since the start, the search's first leave packet among them.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(packet \[[0-9]+ ms\] > 00 00 00 FF)"))) << r.err;
  EXPECT_EQ(r.err.find("zumeter: "), std::string::npos) << r.err;
  const std::string svg = slurp(plot);
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  ::unlink(plot.c_str());
}

// An hour between readings: no row comes to wake the waiting loop, so only the signal itself can
// end it (a stop that wakes nothing runs into the time limit).
TEST(ToolZumeter, ASignalEndsAWatchOrLogThatWaitsForItsNextRow) {
  struct Case {
    std::vector<std::string> args;
    int sig;
    int status;  // for SIGINT; the others end by their signal
  };
  const Case cases[] = {
      {{"--simulate", "--csv", "watch", "-i", "3600000"}, SIGINT, 0},
      {{"--simulate", "--csv", "watch", "-i", "3600000"}, SIGTERM, -1},
      {{"--simulate", "--csv", "watch", "-i", "3600000"}, SIGHUP, -1},
      {{"--simulate", "--csv", "log", "--every", "1h"}, SIGINT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3] + " " + std::to_string(c.sig));
    const Outcome r = zumeter(c.args, [&](pid_t pid, const std::string& out) {
      // The header is out once the meter is linked and the loop waits.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline && lines(slurp(out)).empty())
        std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(200ms);
      ::kill(pid, c.sig);
    });
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.signal, c.sig == SIGINT ? 0 : c.sig) << r.err;
    EXPECT_EQ(lines(r.out).size(), 1u) << r.out;  // the header, and no row
  }
}

TEST(ToolZumeter, SetTakesTheUsualSwitchSpellings) {
  const std::pair<const char*, bool> cases[] = {{"on", true},   {"TRUE", true},   {"Yes", true}, {"1", true},
                                                {"Off", false}, {"false", false}, {"NO", false}, {"0", false}};
  for (const auto& [word, on] : cases) {
    SCOPED_TRACE(word);
    const Outcome r = zumeter({"--simulate", "--json", "set", "hold", word});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["hold"], on);
  }
}

TEST(ToolZumeter, AWavelengthTheMeterDoesNotMeasureAtIsNeverSent) {
  // Set-wavelength is 06 00 CODE in the power-meter group: 1490 nm is code 0xB2, 1550 nm 0xBE.
  const Outcome refused = zumeter({"--simulate", "-v", "set", "wavelength", "1490"});
  EXPECT_EQ(refused.status, 8);
  EXPECT_NE(refused.err.find("> 07 00 01"), std::string::npos) << refused.err;  // the wavelengths were read
  EXPECT_EQ(refused.err.find("> 06 00 B2"), std::string::npos) << refused.err;
  const Outcome taken = zumeter({"--simulate", "-v", "set", "wavelength", "1550"});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_NE(taken.err.find("> 06 00 BE"), std::string::npos) << taken.err;
}

TEST(ToolZumeter, VersionAndHelp) {
  for (const char* exe : {ZUMETER_PATH, ZUMETER_SIM_PATH}) {
    SCOPED_TRACE(exe);
    const std::string name = std::string(exe).substr(std::string(exe).rfind('/') + 1);
    const auto l = lines(capture(std::string(exe) + " --version"));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], name + " (ZUDrvNet) " ZUDRVNET_VERSION);
    EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(built from git \S+)"))) << l[1];  // a commit, a tag, or "unknown"
  }

  // The exit table belongs to the top-level help alone; a command's help shows the global options
  // and its defaults.
  const Outcome top = zumeter({"--help"});
  ASSERT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("Exit statuses:"), std::string::npos);
  EXPECT_NE(top.out.find("10  the run left the capture"), std::string::npos) << top.out;
  for (const char* command :
       {"find", "ports", "read", "set", "memory", "autotest", "watch", "log", "doctor", "serve", "scpi"}) {
    SCOPED_TRACE(command);
    const Outcome r = zumeter({command, "--help"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Exit statuses"), std::string::npos);
    const auto global = r.out.find("Global options:");
    ASSERT_NE(global, std::string::npos);
    EXPECT_EQ(r.out.find("Global options:", global + 1), std::string::npos);
    EXPECT_NE(r.out.find("--simulate", global), std::string::npos);
    EXPECT_NE(r.out.find("--json", global), std::string::npos);
  }
  const Outcome watch = zumeter({"watch", "--help"});
  EXPECT_NE(watch.out.find("-i,--interval MS (default 500)"), std::string::npos) << watch.out;
  EXPECT_NE(watch.out.find("-n,--count N (default 0)"), std::string::npos) << watch.out;
  EXPECT_NE(zumeter({"autotest", "--help"}).out.find("-w,--wavelength N (default 1)"), std::string::npos);
}

// What bash completes for `line` (the word under the cursor is the last, empty after a space).
std::string completion(const std::string& line) {
  return capture(
      "bash -c 'source \"$0\"; read -ra COMP_WORDS <<<\"$1\"; [[ $1 == *\" \" ]] && COMP_WORDS+=(\"\"); "
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zumeter; echo \"${COMPREPLY[*]}\"' " ZUMETER_COMPLETION " '" +
      line + "'");
}

TEST(ToolZumeter, BashCompletionKnowsEveryCommandAndOption) {
  const std::pair<const char*, const char*> cases[] = {
      {"zumeter wa", "watch"},
      {"zumeter --simulate --port 3 se", "set serve"},
      {"zumeter set h", "hold"},
      {"zumeter set relative o", "on off"},
      {"zumeter set wavelength ", "up down"},
      {"zumeter --device /dev/null autotest --n", "--new"},
      {"zumeter log --plot-time l", "local"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(completion(line), std::string(expected) + "\n") << line;

  // Every option a command's --help lists is completed after that command.
  for (const char* command :
       {"find", "ports", "read", "set", "memory", "autotest", "watch", "log", "doctor", "serve", "scpi"}) {
    SCOPED_TRACE(command);
    std::istringstream words(completion(std::string("zumeter ") + command + " -"));
    std::vector<std::string> offered{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    const std::string help = zumeter({command, "--help"}).out;
    const std::regex option(R"(^  (-[a-z],)?(--[a-z-]+))");
    for (const auto& l : lines(help)) {
      std::smatch m;
      if (!std::regex_search(l, m, option)) continue;
      for (const auto& name : {m[1].str().substr(0, 2), m[2].str()}) {
        if (name.empty()) continue;
        EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
      }
    }
  }
}

// The PowerShell completion offers what each command's --help lists, read as text (no PowerShell here).
TEST(ToolZumeter, PowerShellCompletionKnowsEveryCommandAndOption) {
  std::ifstream file(ZUMETER_COMPLETION ".ps1");
  ASSERT_TRUE(file);
  const std::string script{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The quoted words of the line that starts (after its indent) with `start`.
  auto listed = [&](const std::string& start) {
    std::vector<std::string> out;
    for (const auto& l : lines(script)) {
      if (l.find_first_not_of(' ') == std::string::npos ||
          l.compare(l.find_first_not_of(' '), start.size(), start) != 0)
        continue;
      const std::regex quoted("'([^']*)'");
      for (std::sregex_iterator it(l.begin() + static_cast<long>(l.find('=')), l.end(), quoted), end; it != end; ++it)
        out.push_back((*it)[1].str());
    }
    return out;
  };
  const std::vector<std::string> commands = {"find",  "ports", "read",   "set",   "memory", "autotest",
                                             "watch", "log",   "doctor", "serve", "scpi"};
  EXPECT_EQ(listed("$commands ="), commands);
  const auto global = listed("$global =");
  const auto takesValue = listed("$takesValue =");
  const std::regex option(R"(^  (-[a-z],)?(--[a-z-]+)( [A-Z])?)");
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    auto offered = listed("'" + command + "' =");
    offered.insert(offered.end(), global.begin(), global.end());
    for (const auto& l : lines(zumeter({command, "--help"}).out)) {
      std::smatch m;
      if (!std::regex_search(l, m, option)) continue;
      for (const auto& name : {m[1].str().substr(0, 2), m[2].str()}) {
        if (name.empty()) continue;
        EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
        // An option with a value (FILE, N, ...) has its value skipped when the command is looked for.
        const bool value = m[3].matched;
        EXPECT_EQ(std::find(takesValue.begin(), takesValue.end(), name) != takesValue.end(), value) << name;
      }
    }
  }
}

// Runs zumeter with its stdout on a pseudo-terminal and TERM set to `term`; returns what it printed.
std::string onTerminal(const char* term, std::vector<std::string> args) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  std::vector<char*> argv;
  std::string exe = ZUMETER_PATH;
  argv.push_back(exe.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TERM", term, 1);
    ::dup2(slave, STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return out;
}

TEST(ToolZumeter, NoEscapeSequencesForADumbTerminal) {
  const std::vector<std::string> watch = {"--simulate", "watch", "-n", "2", "-i", "50"};
  EXPECT_NE(onTerminal("xterm", watch).find("\033["), std::string::npos);  // the sparkline redraws its line
  const std::string dumb = onTerminal("dumb", watch);
  EXPECT_EQ(dumb.find('\033'), std::string::npos) << dumb;
  EXPECT_NE(dumb.find("-12.34"), std::string::npos) << dumb;
}

}  // namespace

#endif  // ZUMETER_PATH
