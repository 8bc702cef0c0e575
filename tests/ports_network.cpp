// Serial over the network, end to end: the meter behind Debian's ser2net on 127.0.0.1, bridging
// the simulator's pseudo-terminal, raw (tcp://) and with RFC 2217 (rfc2217://).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZUDrvNet/platform/Trace.h"
#include "support/Ser2Net.h"
#include "support/SimFixture.h"
#include "zusim/PtyServer.h"

namespace zutest {
namespace {

struct Mode {
  const char* name;
  bool rfc2217;
};

const Mode kModes[] = {{"raw", false}, {"rfc2217", true}};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// A bare pseudo-terminal whose far end the test reads and writes itself.
class BarePty {
 public:
  BarePty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    path_ = ::ptsname(master_);
    keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    ::tcgetattr(keep_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(keep_, TCSANOW, &t);
  }
  ~BarePty() {
    if (keep_ >= 0) ::close(keep_);
    if (master_ >= 0) ::close(master_);
  }
  const std::string& path() const { return path_; }
  void write(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What arrives within `wait`, up to `n` bytes.
  std::vector<std::uint8_t> read(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
    std::vector<std::uint8_t> got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 512> buf{};
      const auto k = ::read(master_, buf.data(), std::min(buf.size(), n - got.size()));
      if (k > 0) got.insert(got.end(), buf.begin(), buf.begin() + k);
    }
    return got;
  }

 private:
  int master_ = -1;
  int keep_ = -1;
  std::string path_;
};

std::vector<std::uint8_t> everyByte() {
  std::vector<std::uint8_t> v(256);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

class OverSer2Net : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ZUTEST_NEED_SER2NET();
    // Only the library's own pauses run on virtual time; the sockets and the pty keep real time.
    zudrv::platform::setClock(clock);
  }
  void TearDown() override {
    ZURS232::RS232::SetDevicePath(1, {});
    zudrv::platform::setClock(nullptr);
  }
  std::shared_ptr<zudrv::platform::VirtualClock> clock = std::make_shared<zudrv::platform::VirtualClock>();
};

TEST_P(OverSer2Net, FindIdentityPowerMemoryFaultsAndTheLinkLostWhenTheServerStops) {
  auto sim = std::make_shared<zusim::Meter>();
  zusim::PtyServer pty(sim);
  Ser2Net server({{pty.devicePath(), GetParam().rfc2217}}, ::testing::TempDir());
  ASSERT_TRUE(server.running());
  ZURS232::RS232::SetDevicePath(1, server.url(0));
  tavo::netMeter meter;
  int disconnects = 0;
  tavo::netMeter::pEvents->add_DisconnectEvent([&](double) { ++disconnects; });

  ASSERT_EQ(meter.FindMeter(1, 9600), 1);
  EXPECT_EQ(meter.LocalSerialNo(true), 4660.0);
  EXPECT_EQ(meter.Power(), -12.34);
  const auto cell = meter.MemLoc(9);  // a 17-packet train
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->GetLocalPowerReading(0), -21.90);

  // The simulator's trouble reaches the host through the server as it does on a local port.
  sim->addFault({zusim::FaultKind::WrongAck, Fault::code(7, 16), 1});
  EXPECT_EQ(meter.Power(), -12.34);  // resynchronised (the zero packet and its 0xFF ack crossed)
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::code(7, 16), 1});
  EXPECT_EQ(meter.Power(), 0.0);
  EXPECT_EQ(meter.Power(), -12.34);
  sim->addFault({zusim::FaultKind::Garbage, Fault::code(7, 16), 1, 3});
  EXPECT_EQ(meter.Power(), -12.34);  // the stray bytes are purged before the resynchronisation
  EXPECT_EQ(disconnects, 0);

  server.stop();
  EXPECT_EQ(meter.Power(), 0.0);
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(meter.LinkState());
  ZURS232::RS232 port;
  EXPECT_FALSE(port.Open(1, 9600)) << "nobody listens: the open is refused";
}

TEST_P(OverSer2Net, EveryByteValueCrossesBothWays) {
  BarePty far;
  Ser2Net server({{far.path(), GetParam().rfc2217}}, ::testing::TempDir());
  ASSERT_TRUE(server.running());
  ZURS232::RS232::SetDevicePath(1, server.url(0));
  ZURS232::RS232 port;
  ASSERT_TRUE(port.Open(1, 9600));
  const auto bytes = everyByte();
  ASSERT_TRUE(port.Write(bytes));
  EXPECT_EQ(far.read(bytes.size()), bytes);
  EXPECT_TRUE(far.read(1, std::chrono::milliseconds(50)).empty()) << "nothing doubled, nothing added";
  far.write(bytes);
  std::vector<std::uint8_t> back(bytes.size());
  ASSERT_TRUE(port.SetWaitTime(3000));
  ASSERT_TRUE(port.Read(back));
  EXPECT_EQ(back, bytes);
  ASSERT_TRUE(port.SetWaitTime(50));
  std::array<std::uint8_t, 1> more{};
  EXPECT_FALSE(port.Read(more));
  EXPECT_EQ(port.LastError(), ZURS232::IoResult::Timeout);
}

TEST_P(OverSer2Net, APortWhoseDeviceAnotherClientHoldsIsRefusedAndTheTraceSaysSo) {
  auto sim = std::make_shared<zusim::Meter>();
  zusim::PtyServer pty(sim);
  // Two server ports on one device: a client of the first holds it.
  Ser2Net server({{pty.devicePath(), false}, {pty.devicePath(), GetParam().rfc2217}}, ::testing::TempDir());
  ASSERT_TRUE(server.running());
  const int holder = server.connectClient(0);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(server.refusesClients(1));
  std::vector<std::string> trace;
  ZU_RPC::SetDebugOutput([&](const std::string& m, const std::string&) { trace.push_back(m); });
  ZURS232::RS232::SetDevicePath(1, server.url(1));
  tavo::netMeter meter;
  EXPECT_EQ(meter.FindMeter(1, 9600), 0);
  ZU_RPC::SetDebugOutput({});
  ::close(holder);
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string& line) {
    return line.find("the server says the port is in use") != std::string::npos;
  })) << ::testing::PrintToString(trace);
}

INSTANTIATE_TEST_SUITE_P(Modes, OverSer2Net, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// A scripted RFC 2217 server on loopback, for what ser2net cannot be made to do on cue: send
// data after a purge request but before its answer, as a reply in flight does.
class ScriptedServer {
 public:
  ScriptedServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    thread_.join();
    ::close(listen_);
  }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  int purges = 0;

 private:
  using Bytes = std::vector<std::uint8_t>;
  void send(int fd, const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Reads until `tail` has arrived; false when the client went away.
  bool await(int fd, const Bytes& tail, Bytes& seen) {
    for (;;) {
      if (seen.size() >= tail.size() && std::search(seen.begin(), seen.end(), tail.begin(), tail.end()) != seen.end()) {
        seen.erase(seen.begin(), std::search(seen.begin(), seen.end(), tail.begin(), tail.end()) +
                                     static_cast<std::ptrdiff_t>(tail.size()));
        return true;
      }
      std::uint8_t buf[256];
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.insert(seen.end(), buf, buf + n);
    }
  }
  void serve() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    Bytes seen;
    const Bytes purge{255, 250, 44, 12, 1, 255, 240};
    const Bytes purged{255, 250, 44, 112, 1, 255, 240};
    if (!await(fd, {255, 250, 44, 5, 1, 255, 240}, seen)) return;  // the last of the settings
    send(fd, {255, 253, 44,  255, 250, 44,  101, 0,   0,  37,  128, 255, 240, 255, 250, 44, 102, 8, 255, 240, 255,
              250, 44,  103, 1,   255, 240, 255, 250, 44, 104, 1,   255, 240, 255, 250, 44, 105, 1, 255, 240});
    if (!await(fd, purge, seen)) return;
    ++purges;
    send(fd, purged);
    if (!await(fd, purge, seen)) return;
    ++purges;
    send(fd, {1, 2, 255, 255, 3});  // sent before the purge took effect
    send(fd, purged);
    if (!await(fd, {0, 0, 0, 255, 255}, seen)) return;  // the next packet, its 0xFF escaped
    send(fd, {0xAA, 0xFF, 0xFF, 0x0D, 0x00});
    std::uint8_t rest[16];
    while (::read(fd, rest, sizeof rest) > 0) {
    }
    ::close(fd);
  }
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Rfc2217, PurgeAsksTheServerAndDropsWhatItSentBeforeAnswering) {
  ScriptedServer server;
  ZURS232::RS232::SetDevicePath(1, server.url());
  {
    ZURS232::RS232 port;
    ASSERT_TRUE(port.Open(1, 9600));
    port.PurgeComm();  // the first purge learns that this server answers purges
    port.PurgeComm();
    ASSERT_TRUE(port.Write(std::vector<std::uint8_t>{0, 0, 0, 0xFF}));
    std::array<std::uint8_t, 4> got{};
    ASSERT_TRUE(port.Read(got));
    EXPECT_EQ(got, (std::array<std::uint8_t, 4>{0xAA, 0xFF, 0x0D, 0x00}));
  }
  ZURS232::RS232::SetDevicePath(1, {});
}

TEST(NetworkPort, RefusedAndUnparsableAddressesDoNotOpen) {
  for (const std::string& path : {"tcp://127.0.0.1:" + std::to_string(Ser2Net::freePort()),
                                  "rfc2217://127.0.0.1:" + std::to_string(Ser2Net::freePort()),
                                  std::string("tcp://127.0.0.1"), std::string("tcp://;reboot:4001")}) {
    ZURS232::RS232::SetDevicePath(1, path);
    ZURS232::RS232 port;
    EXPECT_FALSE(port.Open(1, 9600)) << path;
  }
  ZURS232::RS232::SetDevicePath(1, {});
}

}  // namespace
}  // namespace zutest
