#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/RS232.h"

namespace {

using ZURS232::IoResult;
using ZURS232::RS232;
using Bytes = std::vector<std::uint8_t>;

// For input that should come; tests that expect a time-out set 50 ms instead.
constexpr int kGenerousMs = 10000;
// One test also uses kPort + 1; both have to stay within the 0 to 15 that TearDown goes through.
constexpr std::int32_t kPort = 5;

// A pseudo-terminal whose slave side stands in for the meter's serial port.
class Pty {
 public:
  // Throws when the system gives no pseudo-terminal, so a test does not go on without one. The
  // slave can be opened only after grantpt and unlockpt.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    const char* name = ::ptsname(master_);
    if (!name) throw std::runtime_error("no pty name");
    slave_ = name;
    // On Linux, settings made through the master apply to the slave's line, so it is raw before
    // any port opens it.
    termios tio{};
    ::tcgetattr(master_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(master_, TCSANOW, &tio);
    // Opened before any port takes the slave exclusively, which would refuse later opens.
    probe_ = ::open(slave_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  }
  ~Pty() {
    closeMaster();
    if (probe_ >= 0) ::close(probe_);
  }
  // A copy would close the same descriptors a second time.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& slave() const { return slave_; }
  // A descriptor of the slave side that the test holds itself (no lock, no exclusive mode).
  int probe() const { return probe_; }
  // With the master gone the slave sees a hang-up, as if an adapter were pulled out. The -1 keeps
  // the destructor from closing the number again.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // A write may take only part of the bytes, so it goes on from where the last one stopped.
  void send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::write(master_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }

  // Returns what has come by the deadline, so missing bytes show up as a failed comparison and not
  // as a hang. It does not read past `count`; anything extra stays for the next call.
  Bytes receive(std::size_t count) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buf[256];
      const auto n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Waits until bytes sent on the master sit in the slave's input queue, through a second
  // descriptor that never reads them.
  bool slaveHasInput() {
    // poll only looks, so the bytes are still there for the port to read.
    pollfd p{probe_, POLLIN, 0};
    return probe_ >= 0 && ::poll(&p, 1, kGenerousMs) == 1;
  }

 private:
  int master_ = -1;
  int probe_ = -1;
  std::string slave_;
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class RS232Test : public ::testing::Test {
 protected:
  void TearDown() override {
    // The paths outlive the fixture; without this the next test could find the name of a
    // pseudo-terminal that is gone.
    for (std::int32_t port = 0; port < 16; ++port) RS232::SetDevicePath(port, "");
  }
};

class RS232PtyTest : public RS232Test {
 protected:
  void SetUp() override {
    // Must come before Open, which finds the device by its port number.
    RS232::SetDevicePath(kPort, pty.slave());
    ASSERT_TRUE(port.Open(kPort, 9600));
    ASSERT_TRUE(port.SetWaitTime(kGenerousMs));
  }
  // Declared before `port` and so destroyed after it: the port closes while its master is still
  // open.
  Pty pty;
  RS232 port;
};

// Bytes a cooked terminal would translate, swallow or act on.
const Bytes kAwkwardBytes = {0x00, 0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0x80, 0xFF, 'Z'};

TEST_F(RS232PtyTest, CarriesEveryByteValueBothWays) {
  EXPECT_TRUE(port.Opened());
  ASSERT_TRUE(port.Write(kAwkwardBytes));
  EXPECT_EQ(pty.receive(kAwkwardBytes.size()), kAwkwardBytes);

  pty.send(kAwkwardBytes);
  Bytes in(kAwkwardBytes.size());
  ASSERT_TRUE(port.Read(in));
  EXPECT_EQ(in, kAwkwardBytes);
  EXPECT_EQ(port.LastError(), IoResult::Ok);
}

TEST_F(RS232PtyTest, ShortInputTimesOutAndTheBytesComeWithTheNextRead) {
  pty.send(bytesOf("abc"));
  // Makes sure the three bytes are there before the short wait starts, so the time-out can only
  // come from the two missing ones.
  ASSERT_TRUE(pty.slaveHasInput());
  ASSERT_TRUE(port.SetWaitTime(50));
  EXPECT_EQ(port.getTimeout(), 50);
  Bytes in(5);
  EXPECT_FALSE(port.Read(in));
  EXPECT_EQ(port.LastError(), IoResult::Timeout);

  pty.send(bytesOf("de"));
  ASSERT_TRUE(port.SetWaitTime(kGenerousMs));
  // The same five-byte read now succeeds: the bytes of the failed one come first, then "de".
  ASSERT_TRUE(port.Read(in));
  EXPECT_EQ(in, bytesOf("abcde"));
}

TEST_F(RS232PtyTest, PurgeDropsQueuedAndHeldBackInput) {
  pty.send(bytesOf("ab"));
  ASSERT_TRUE(pty.slaveHasInput());
  ASSERT_TRUE(port.SetWaitTime(50));
  Bytes four(4);
  EXPECT_FALSE(port.Read(four));  // "ab" is now held by the port
  pty.send(bytesOf("cd"));
  ASSERT_TRUE(pty.slaveHasInput());  // "cd" is in the driver's queue

  // Old input sits in two places, "ab" in the port and "cd" in the driver. If either survived, the
  // next read would not begin with "ok".
  port.PurgeComm();
  pty.send(bytesOf("ok"));
  ASSERT_TRUE(port.SetWaitTime(kGenerousMs));
  Bytes two(2);
  ASSERT_TRUE(port.Read(two));
  EXPECT_EQ(two, bytesOf("ok"));
}

TEST_F(RS232PtyTest, HungUpDeviceFailsWithoutThrowing) {
  pty.closeMaster();
  Bytes in(4);
  // The second round checks that the error lasts and that neither call turns it into something
  // else.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(port.Read(in));
    EXPECT_EQ(port.LastError(), IoResult::Disconnected);
    EXPECT_FALSE(port.Write(kAwkwardBytes));
    EXPECT_EQ(port.LastError(), IoResult::Disconnected);
  }
  port.PurgeComm();
  port.Close();
  EXPECT_FALSE(port.Opened());
}

TEST_F(RS232PtyTest, OpenAgainReplacesTheDevice) {
  Pty other;
  RS232::SetDevicePath(kPort + 1, other.slave());
  // The port is still open on the first device; the byte arriving at `other` shows that the new
  // one took its place.
  ASSERT_TRUE(port.Open(kPort + 1, 19200));
  ASSERT_TRUE(port.Write(bytesOf("x")));
  EXPECT_EQ(other.receive(1), bytesOf("x"));
}

// ---- read-ahead: the batching never changes what a read returns ------------------------------

// How the far side hands its bytes over: all at once, one by one, in bursts (a USB-serial adapter
// passes them on every few milliseconds), or with the reply well behind the acknowledge.
struct Delivery {
  // Also picks out the "early" row in the test below, which compares this text; renaming it in one
  // place alone would drop the wait for that row.
  const char* name;
  std::size_t chunk;                 // bytes per write
  std::chrono::microseconds gap;     // between writes
  std::chrono::milliseconds before;  // before the first byte
};

// A chunk of 1000 is more than the 133 bytes of the train, so it goes out in one write. Chunks of
// 4 do not line up with the packets: the first holds the acknowledge and three bytes of packet
// one.
const Delivery kDeliveries[] = {
    {"all at once", 1000, std::chrono::microseconds(0), std::chrono::milliseconds(0)},
    {"early, before the read", 1000, std::chrono::microseconds(0), std::chrono::milliseconds(0)},
    {"one by one", 1, std::chrono::microseconds(1042), std::chrono::milliseconds(0)},
    {"bursts every 4 ms", 4, std::chrono::microseconds(4000), std::chrono::milliseconds(0)},
    {"late", 3, std::chrono::microseconds(2000), std::chrono::milliseconds(30)},
};

// The step of 37 is odd, so no value repeats within 256 bytes, and a lost, doubled or swapped byte
// in the train shows.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return b;
}

TEST_F(RS232PtyTest, ReadAheadGivesEveryReadItsOwnBytesHoweverTheyArrive) {
  constexpr std::size_t kPackets = 33;
  const Bytes train = pattern(1 + 4 * kPackets);  // an acknowledge and a 33-packet train
  for (const auto& d : kDeliveries) {
    SCOPED_TRACE(d.name);
    // Drops what a failed row may have left behind. It has to come before the thread starts, or it
    // could throw away the new train.
    port.PurgeComm();
    std::thread far([&] {
      std::this_thread::sleep_for(d.before);
      for (std::size_t at = 0; at < train.size(); at += d.chunk) {
        pty.send(Bytes(train.begin() + static_cast<std::ptrdiff_t>(at),
                       train.begin() + static_cast<std::ptrdiff_t>(std::min(train.size(), at + d.chunk))));
        std::this_thread::sleep_for(d.gap);
      }
    });
    if (std::string(d.name) == "early, before the read") {
      EXPECT_TRUE(pty.slaveHasInput());
    }
    // Announces what follows the acknowledge, not the acknowledge itself: 132 of the 133 bytes.
    port.Expect(4 * kPackets);
    Bytes ack(1);
    Bytes got;
    // No ASSERT between here and the join: returning while the thread is joinable would end the
    // whole program. A failed read just leaves `got` short, which the comparison reports.
    if (port.Read(ack)) got = ack;
    for (std::size_t p = 0; p < kPackets && !got.empty(); ++p) {
      Bytes packet(4);
      if (!port.Read(packet)) break;
      got.insert(got.end(), packet.begin(), packet.end());
    }
    far.join();
    EXPECT_EQ(got, train);
  }
}

TEST_F(RS232PtyTest, AnnouncedBytesThatNeverComeTimeOutAsBefore) {
  pty.send(Bytes{0xEF, 1, 2});  // the acknowledge and two bytes of a four-byte reply
  ASSERT_TRUE(port.SetWaitTime(50));
  port.Expect(4);
  Bytes ack(1);
  // Only three of the five bytes have come, yet the acknowledge must be handed over without
  // waiting for the announced rest.
  ASSERT_TRUE(port.Read(ack));
  EXPECT_EQ(ack, Bytes{0xEF});
  Bytes reply(4);
  EXPECT_FALSE(port.Read(reply));
  EXPECT_EQ(port.LastError(), IoResult::Timeout);
  pty.send(Bytes{3, 4});
  ASSERT_TRUE(port.SetWaitTime(kGenerousMs));
  // The 1 and 2 may have been read ahead with the acknowledge; they must survive the time-out and
  // come before 3 and 4.
  ASSERT_TRUE(port.Read(reply));
  EXPECT_EQ(reply, (Bytes{1, 2, 3, 4}));
}

TEST_F(RS232PtyTest, PurgeDropsBytesReadAhead) {
  pty.send(Bytes{0xEF, 1, 2, 3, 4});
  port.Expect(4);
  Bytes ack(1);
  ASSERT_TRUE(port.Read(ack));
  // Reading the acknowledge may already have pulled 1 to 4 into the port, where emptying the
  // driver's queue alone would miss them.
  port.PurgeComm();
  pty.send(Bytes{9, 9, 9, 9});
  Bytes reply(4);
  ASSERT_TRUE(port.Read(reply));
  EXPECT_EQ(reply, (Bytes{9, 9, 9, 9}));
}

// ---- one program per port ------------------------------------------------------------------

TEST_F(RS232PtyTest, ASecondOpenInThisProcessIsBusyUntilTheFirstCloses) {
  std::vector<std::string> trace;
  ZU_RPC::SetDebugOutput([&](const std::string& m, const std::string&) { trace.push_back(m); });
  RS232 second;
  EXPECT_FALSE(second.Open(kPort, 9600));
  EXPECT_EQ(second.LastError(), IoResult::Busy);
  EXPECT_EQ(RS232::Probe(pty.slave(), 9600), IoResult::Busy);
  // The callback refers to the local `trace`, so it is taken out before that vector goes away.
  ZU_RPC::SetDebugOutput({});
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(trace.front().find("busy"), std::string::npos) << trace.front();

  port.Close();
  // The same object opens after its earlier refusal, so a busy port leaves nothing behind that
  // blocks a retry.
  EXPECT_TRUE(second.Open(kPort, 9600));
  EXPECT_EQ(second.LastError(), IoResult::Ok);
}

TEST_F(RS232PtyTest, AnotherProcessCannotOpenAHeldPort) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the fixture's teardown nor carries on with
  // the other tests. Its exit code is 0 only if the open was refused as busy.
  if (child == 0) {
    RS232 other;
    const bool opened = other.Open(kPort, 9600);
    ::_exit(!opened && other.LastError() == IoResult::Busy ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit, not after a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child opened the port this process holds";
}

TEST_F(RS232PtyTest, TheDeviceIsNotInheritedByChildren) {
  // Find the descriptor the port holds: the one on the slave that is not the test's own probe.
  int held = -1;
  // On Linux each entry is a link named after a descriptor number and pointing to what is open.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Some entries may not resolve; the error code lets the loop pass over them where the other
    // overload would throw.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    const int fd = std::stoi(e.path().filename().string());
    if (!ec && target == pty.slave() && fd != pty.probe()) held = fd;
  }
  ASSERT_GE(held, 0);
  // With this flag the kernel closes the descriptor on exec, so a program started from here does
  // not keep the device open.
  EXPECT_NE(::fcntl(held, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(RS232PtyTest, CloseRestoresTheSettingsFoundAtOpen) {
  // The port opened by the fixture has to let go first, so that the next Open finds the settings
  // made here.
  port.Close();
  // A terminal program left the line cooked at 38400 baud with echo.
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.probe(), &before), 0);
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= ICRNL;
  ::cfsetispeed(&before, B38400);
  ::cfsetospeed(&before, B38400);
  ASSERT_EQ(::tcsetattr(pty.probe(), TCSANOW, &before), 0);
  // Read back because a driver may not take every setting as asked; the comparison at the end
  // needs what was really in force.
  ASSERT_EQ(::tcgetattr(pty.probe(), &before), 0);

  ASSERT_TRUE(port.Open(kPort, 9600));
  termios during{};
  // Settings belong to the line, not to the descriptor, so the probe sees what the port has set.
  ASSERT_EQ(::tcgetattr(pty.probe(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);  // raw while the port holds it
  EXPECT_EQ(::cfgetospeed(&during), B9600);
  port.Close();

  termios after{};
  ASSERT_EQ(::tcgetattr(pty.probe(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(::cfgetospeed(&after), B38400);
}

TEST_F(RS232Test, PathsThatAreNoSerialDeviceDoNotOpen) {
  // The process id keeps runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zudrv-notty-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const auto fifo = dir / "fifo";
  // Nobody holds the other end of this FIFO, so a blocking open for reading or writing alone would
  // hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // NotADevice stands for a path that exists but is no terminal, Missing for one where nothing is
  // found.
  const struct Case {
    std::string path;
    IoResult why;
  } cases[] = {
      {file.string(), IoResult::NotADevice},
      {fifo.string(), IoResult::NotADevice},
      {"/dev/null", IoResult::NotADevice},
      {dir.string(), IoResult::NotADevice},
      {(dir / "missing").string(), IoResult::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RS232::SetDevicePath(kPort, c.path);
    RS232 port;
    EXPECT_FALSE(port.Open(kPort, 9600));
    EXPECT_EQ(port.LastError(), c.why);
    EXPECT_FALSE(port.Opened());
    // Probe takes the path itself, not a port number, and has to give the same reason as Open.
    EXPECT_EQ(RS232::Probe(c.path, 9600), c.why);
  }
  std::filesystem::remove_all(dir);
}

// ---- UUCP lock files ------------------------------------------------------------------------

// A lock folder of the test's own, and a process that is there while the test runs.
class RS232LockTest : public RS232Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("zudrv-lock-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    RS232::SetLockDirectory(dir.string());
    std::string name = pty.slave().substr(5);  // /dev/pts/7 -> LCK..pts_7
    std::replace(name.begin(), name.end(), '/', '_');
    lockFile = dir / ("LCK.." + name);
    RS232::SetDevicePath(kPort, pty.slave());
  }
  void TearDown() override {
    if (peer > 0) {
      ::kill(peer, SIGKILL);
      ::waitpid(peer, nullptr, 0);
    }
    RS232::SetLockDirectory("");
    std::filesystem::remove_all(dir);
    RS232Test::TearDown();
  }
  pid_t livePeer() {
    peer = ::fork();
    if (peer == 0) {
      ::pause();
      ::_exit(0);
    }
    return peer;
  }
  static pid_t deadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }
  void writeLock(const std::string& content) const {
    std::FILE* f = std::fopen(lockFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  std::string readLock() const {
    std::ifstream in(lockFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string ascii(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
  }

  Pty pty;
  std::filesystem::path dir;
  std::filesystem::path lockFile;
  pid_t peer = -1;
};

TEST_F(RS232LockTest, APortLockedByALiveProcessIsBusyAndNamesIt) {
  const pid_t holder = livePeer();
  std::int32_t binary = holder;
  const std::string forms[] = {ascii(holder), std::to_string(holder) + "\n",
                               std::string(reinterpret_cast<const char*>(&binary), sizeof binary)};
  for (const auto& form : forms) {
    SCOPED_TRACE(::testing::PrintToString(form));
    writeLock(form);
    RS232 port;
    EXPECT_FALSE(port.Open(kPort, 9600));
    EXPECT_EQ(port.LastError(), IoResult::Busy);
    EXPECT_EQ(RS232::Probe(pty.slave(), 9600), IoResult::Busy);
    EXPECT_EQ(RS232::LockHolder(pty.slave()), holder);
    EXPECT_EQ(readLock(), form) << "another program's lock is left alone";
  }
}

TEST_F(RS232LockTest, AStaleLockIsReplacedByOursWhichGoesOnClose) {
  const std::string stale[] = {ascii(deadPid()), "", "not a pid\n"};
  for (const auto& content : stale) {
    SCOPED_TRACE(::testing::PrintToString(content));
    writeLock(content);
    {
      RS232 port;
      ASSERT_TRUE(port.Open(kPort, 9600));
      EXPECT_EQ(readLock(), ascii(::getpid()));
      EXPECT_EQ(RS232::LockHolder(pty.slave()), ::getpid());
      // A program that keeps to the locks keeps off while we hold the port.
      const pid_t child = ::fork();
      if (child == 0) ::_exit(RS232::Probe(pty.slave(), 9600) == IoResult::Busy ? 0 : 1);
      int status = -1;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << "the lock outlived the port";
    EXPECT_EQ(RS232::LockHolder(pty.slave()), 0);
  }
}

TEST_F(RS232LockTest, ALockFolderWeMayNotWriteDoesNotStopThePort) {
  RS232::SetLockDirectory((dir / "missing").string());
  RS232 port;
  EXPECT_TRUE(port.Open(kPort, 9600));
}

TEST_F(RS232Test, PortNumbersNameUsbAdaptersFirst) {
#ifdef __linux__
  // Checks the ends of each range: 1 and 8 for ttyUSB, 9 and 12 for ttyACM, 13 and 15 for ttyS0
  // and ttyS2, with 0 apart on ttyS3. The names are Linux's, so the test is empty elsewhere.
  const std::vector<std::pair<std::int32_t, std::string>> defaults = {
      {0, "/dev/ttyS3"},    {1, "/dev/ttyUSB0"}, {8, "/dev/ttyUSB7"}, {9, "/dev/ttyACM0"},
      {12, "/dev/ttyACM3"}, {13, "/dev/ttyS0"},  {15, "/dev/ttyS2"}};
  for (const auto& [p, path] : defaults) EXPECT_EQ(RS232::DevicePath(p), path) << p;
#endif
}

}  // namespace
