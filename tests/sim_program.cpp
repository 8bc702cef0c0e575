// zumeter-sim as a user runs it: a stable --link path, --listen on TCP, faults switched through
// the control pipe while a host is linked, and its errors and exit statuses.
// Built only with the program (ZUMETER_SIM_PATH comes from the build).

#ifdef ZUMETER_SIM_PATH

#include <ZUDrvNet/ZUDrvNet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;

// Real child processes are run, and their standard output, error output and exit status are
// compared with what a user should see. The long test reads the simulator's start-up lines in
// order, links a host first through the symbolic link and then over TCP, and switches faults by
// writing to the control pipe. Each accepted command is answered by a line on standard output,
// which the test reads before going on. The shorter tests cover refused arguments, unreachable
// devices and the fault list.
struct SimProcess : zutest::Subprocess {
  explicit SimProcess(std::vector<std::string> args) : Subprocess(ZUMETER_SIM_PATH, std::move(args)) {}
};

// On a mismatch the result is a text holding both the prefix and the whole line, so the caller's
// comparison fails with a readable message. after("link: /tmp/m", "link: ") gives "/tmp/m".
std::string after(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string("(not '" + prefix + "': " + line + ")");
}

// Opening a named pipe for writing waits until a reader has it open. The stream is flushed and
// closed on return, so each command is a separate open and close of the pipe.
void control(const std::string& pipe, const std::string& command) {
  std::ofstream f(pipe);
  f << command << "\n";
}

TEST(SimProgram, LinkListenAndFaultsChangedWhileAHostIsLinked) {
  // The process id keeps the paths of test programs running at the same time apart.
  const std::string base = ::testing::TempDir() + "zsim_" + std::to_string(::getpid());
  const std::string linkPath = base + "_meter";
  const std::string pipePath = base + "_ctl";
  // Port 0 lets the system choose a free port; the real address is known only from the "listen: "
  // line read below.
  SimProcess sim({"--link", linkPath, "--listen", "127.0.0.1:0", "--control", pipePath, "--fault", "slow:5ms"});
  const std::string pty = sim.line();
  ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty << sim.err();
  EXPECT_EQ(after(sim.line(), "link: "), linkPath);
  const std::string url = after(sim.line(), "listen: ");
  EXPECT_EQ(after(sim.line(), "control: "), pipePath);
  EXPECT_EQ(sim.line(), "fault: slow:5ms");
  char target[256] = {};
  // readlink() does not terminate what it writes. The zeroed buffer and the size less one
  // guarantee a final null byte.
  ASSERT_GT(::readlink(linkPath.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), pty);

  // Both ways in get the same sequence. The first pass starts with the 5 ms delay from the command
  // line still on, which must not spoil a reading; the second starts after "clear".
  for (const std::string& device : {linkPath, url}) {
    ZURS232::RS232::SetDevicePath(1, device);
    tavo::netMeter meter;
    ASSERT_EQ(meter.FindMeter(1, 9600), 1) << device;
    EXPECT_EQ(meter.Power(), -12.34) << device;
    control(pipePath, "fault bad-checksum");
    // Reading the confirmation also keeps the order: without it, Power() could run before the
    // simulator had taken the command from the pipe.
    EXPECT_EQ(sim.line(), "fault: bad-checksum");
    EXPECT_EQ(meter.Power(), 0.0) << device;
    control(pipePath, "clear");
    EXPECT_EQ(sim.line(), "faults cleared");
    EXPECT_EQ(meter.Power(), -12.34) << device;
    EXPECT_TRUE(meter.LinkState());
  }
  ZURS232::RS232::SetDevicePath(1, {});
#ifdef ZUMETER_PATH
  {
    zutest::Subprocess tool(ZUMETER_PATH, {"--device", url, "--json", "find"});
    std::string out;
    for (const auto& l : tool.lines()) out += l;
    EXPECT_EQ(tool.wait(), 0) << tool.err();
    EXPECT_NE(out.find("\"serial_number\": 4660"), std::string::npos) << out;
  }
#endif
  // Neither bad command may print to standard output, so the next line there must be the answer to
  // "clear". Their messages are looked for in the error output once the program has ended.
  control(pipePath, "fault frobnicate");
  control(pipePath, "fault slow:1ms@nan");
  control(pipePath, "clear");
  EXPECT_EQ(sim.line(), "faults cleared");  // a bad command is reported and the program goes on

  EXPECT_EQ(sim.wait(true), 0);
  EXPECT_NE(sim.err().find("zumeter-sim: unknown fault 'frobnicate'"), std::string::npos) << sim.err();
  EXPECT_NE(sim.err().find("zumeter-sim: fault 'slow:1ms@nan': the probability after '@' must lie between 0 and 1"),
            std::string::npos)
      << sim.err();
  struct stat st {};
  // lstat() looks at the link itself. stat() would follow it and also fail for a leftover link
  // whose terminal is gone, hiding that it was not removed.
  EXPECT_NE(::lstat(linkPath.c_str(), &st), 0) << "the link is removed on exit";
  EXPECT_NE(::lstat(pipePath.c_str(), &st), 0) << "the control pipe is removed on exit";
}

TEST(SimProgram, ErrorsCarryTheProgramNameAndTheirExitStatus) {
  const std::string taken = ::testing::TempDir() + "zsim_taken_" + std::to_string(::getpid());
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before any simulator starts.
  std::ofstream(taken) << "a user's file\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Arguments that cannot be understood end with status 2; a well-formed --link whose path is
  // already occupied ends with 1.
  const Case cases[] = {
      {{"--fault", "bogus"}, 2, "zumeter-sim: unknown fault 'bogus'"},
      {{"--fault", "no-ack:7"}, 2, "zumeter-sim: fault 'no-ack:7': "},
      {{"--fault", "no-ack:nan"}, 2, "zumeter-sim: fault 'no-ack:nan': the argument is a probability between 0 and 1"},
      {{"--fault", "slow:nanms"}, 2, "zumeter-sim: fault 'slow:nanms': the argument is a duration with its unit"},
      {{"--listen", "4001"}, 2, "zumeter-sim: --listen 4001: give HOST:PORT"},
      {{"--listen", "a;b:4001"}, 2, "zumeter-sim: --listen a;b:4001"},
      {{"--frob"}, 2, "zumeter-sim: The following argument was not expected: --frob"},
      {{"--link", taken}, 1, "zumeter-sim: --link "},
  };
  for (const auto& c : cases) {
    SimProcess sim(c.args);
    EXPECT_EQ(sim.wait(), c.status) << c.args.front();
    // The message must stand at the very start of the error output, with nothing printed before
    // it.
    EXPECT_EQ(sim.err().rfind(c.says, 0), 0u) << sim.err();
  }
  // Refusing the path is not enough: the file that occupied it must still have its content.
  std::ifstream f(taken);
  std::string kept;
  std::getline(f, kept);
  EXPECT_EQ(kept, "a user's file");
  std::remove(taken.c_str());
}

#ifdef ZUMETER_PATH
// A well-formed address that refuses the connection gives 5, a malformed one gives 2, so a script
// can tell them apart.
TEST(ZumeterNetworkDevice, RefusedAndMalformedAddressesHaveTheirOwnStatus) {
  struct Case {
    std::string device;
    int status;
    const char* says;
  };
  // Port 1 on loopback: nobody listens there.
  const Case cases[] = {{"rfc2217://127.0.0.1:1", 5, "zumeter: cannot connect to rfc2217://127.0.0.1:1;"},
                        {"tcp://bench;pi:4001", 2, "zumeter: bad network device 'tcp://bench;pi:4001';"}};
  for (const auto& c : cases) {
    zutest::Subprocess tool(ZUMETER_PATH, {"--device", c.device, "find"});
    EXPECT_EQ(tool.wait(), c.status) << c.device;
    EXPECT_EQ(tool.err().rfind(c.says, 0), 0u) << tool.err();
  }
}
#endif

TEST(SimProgram, ListsItsFaults) {
  SimProcess sim({"--list-faults"});
  std::string all;
  for (const auto& l : sim.lines()) all += l + "\n";
  EXPECT_EQ(sim.wait(), 0);
  // The two leading spaces tie the match to an indented entry of the list rather than to a mention
  // inside a sentence.
  for (const char* kind :
       {"no-ack", "wrong-ack", "bad-checksum", "cut-reply", "cut-train", "garbage", "slow", "unplug-after", "unplug"})
    EXPECT_NE(all.find(std::string("  ") + kind), std::string::npos) << kind;
}

}  // namespace

#endif
