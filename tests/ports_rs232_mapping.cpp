// RS232 without a device: port number mapping, refused opens and transports handed in. Needs no
// pseudo-terminal, so it runs on every platform (ports_rs232.cpp holds the POSIX device tests).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZUDrvNet/ports/RS232.h"

namespace {

using ZURS232::IoResult;
using ZURS232::RS232;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class RS232Mapping : public ::testing::Test {
 protected:
  void TearDown() override {
    for (std::int32_t port = 0; port < ZURS232::kPortCount; ++port) RS232::SetDevicePath(port, "");
  }
};

TEST_F(RS232Mapping, APathWithANulByteIsRefusedAndTheMappingStays) {
  RS232::SetDevicePath(3, "/dev/ttyZU7");
  RS232::SetDevicePath(3, std::string("/dev/null\0/ttyUSB0", 18));
  EXPECT_EQ(RS232::DevicePath(3), "/dev/ttyZU7");
}

TEST_F(RS232Mapping, OpenFailsWithoutADevice) {
  RS232::SetDevicePath(3, "/nonexistent/ttyZU0");
  for (const std::int32_t p : {3, -1, 16}) {
    RS232 port;
    EXPECT_FALSE(port.Open(p, 9600)) << p;
    EXPECT_FALSE(port.Opened());
    Bytes in(1);
    EXPECT_FALSE(port.Read(in));
    EXPECT_FALSE(port.Write(in));
    port.PurgeComm();
  }
}

// The schemes reach the port through its table: a network path is told and checked, and a device
// node is neither, whatever it looks like.
TEST_F(RS232Mapping, SchemePathsAreToldApartFromDeviceNodes) {
  struct Case {
    std::string path;
    bool network;
    bool wellFormed;
  };
  const Case cases[] = {
      {"tcp://meter.lab:4001", true, true},
      {"rfc2217://[::1]:7000", true, true},
      {"tcp://meter.lab", true, false},
      {"rfc2217://host:65536", true, false},
      {"tcp://", true, false},
      {"replay:/tmp/x.zucap", false, true},
      {"/dev/ttyUSB0", false, true},
      {"TCP://host:1", false, true},  // schemes are lower case; this is a file name
      {"", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RS232::IsNetworkPath(c.path), c.network) << c.path;
    EXPECT_EQ(RS232::WellFormedPath(c.path), c.wellFormed) << c.path;
  }
  // A path of a scheme opens through it, not as a file: a replay of no file opens nothing.
  RS232 port;
  EXPECT_FALSE(port.OpenPath("replay:/nonexistent/x.zucap", 9600));
  EXPECT_EQ(port.LastError(), IoResult::Error);
}

TEST_F(RS232Mapping, DevicePathOverridesAndRestores) {
  const std::string original = RS232::DevicePath(3);
  const std::string neighbour = RS232::DevicePath(4);
  EXPECT_FALSE(original.empty());
  RS232::SetDevicePath(3, "sim:meter");
  EXPECT_EQ(RS232::DevicePath(3), "sim:meter");
  EXPECT_EQ(RS232::DevicePath(4), neighbour);
  RS232::SetDevicePath(3, "");
  EXPECT_EQ(RS232::DevicePath(3), original);
  EXPECT_EQ(RS232::DevicePath(-1), "");
  EXPECT_EQ(RS232::DevicePath(16), "");
  EXPECT_EQ(RS232().getTimeout(), RS232::kInitialWaitTimeMs);
}

// Records what the port does to it; the test keeps a view after the port takes ownership.
struct FakeLog {
  std::string path;
  std::int32_t baud = 0;
  Bytes written;
  std::deque<std::uint8_t> input;
  int purges = 0;
  int closes = 0;
  bool throwOnIo = false;
};

class FakeBackend : public ZURS232::Transport {
 public:
  explicit FakeBackend(FakeLog& log) : log_(log) {}
  IoResult write(std::span<const std::uint8_t> bytes) override {
    if (log_.throwOnIo) throw std::runtime_error("boom");
    log_.written.insert(log_.written.end(), bytes.begin(), bytes.end());
    return IoResult::Ok;
  }
  IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
    if (log_.throwOnIo) throw std::runtime_error("boom");
    if (log_.input.size() < buffer.size()) return IoResult::Timeout;
    for (auto& b : buffer) {
      b = log_.input.front();
      log_.input.pop_front();
    }
    return IoResult::Ok;
  }
  void purge() override { ++log_.purges; }
  void close() override { ++log_.closes; }

 private:
  FakeLog& log_;
};

TEST_F(RS232Mapping, APortOpensTheTransportHandedToIt) {
  FakeLog log;
  RS232::SetDevicePath(7, "/dev/ttyZU7");
  RS232::SetTransport(7, [&](const std::string& path, std::int32_t baud) {
    log.path = path;
    log.baud = baud;
    return std::make_unique<FakeBackend>(log);
  });
  RS232::SetTransport(8, [](const std::string&, std::int32_t) { return nullptr; });

  RS232 port;
  EXPECT_FALSE(port.Open(8, 9600));
  ASSERT_TRUE(port.Open(7, 115200));
  EXPECT_EQ(log.path, "/dev/ttyZU7");  // handed the device path in force
  EXPECT_EQ(log.baud, 115200);

  ASSERT_TRUE(port.Write(bytesOf("hi")));
  EXPECT_EQ(log.written, bytesOf("hi"));
  log.input = {'y', 'o'};
  Bytes in(2);
  ASSERT_TRUE(port.Read(in));
  EXPECT_EQ(in, bytesOf("yo"));
  port.PurgeComm();
  EXPECT_EQ(log.purges, 1);

  log.throwOnIo = true;
  EXPECT_FALSE(port.Write(in));
  EXPECT_FALSE(port.Read(in));
  log.throwOnIo = false;

  ASSERT_TRUE(port.Open(7, 9600));  // closes the first device before opening again
  EXPECT_EQ(log.closes, 1);
  port.Close();
  EXPECT_EQ(log.closes, 2);

  RS232::SetTransport(7, {});
  RS232::SetTransport(8, {});
  EXPECT_FALSE(port.Open(7, 9600));  // now the device path, which does not exist
  EXPECT_EQ(port.LastError(), IoResult::Missing);
}

}  // namespace
