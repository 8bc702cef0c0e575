// Network ports against servers that misbehave on purpose (tests/support/HostileServer.h): every
// open and every call ends by its time-out, and the port's buffers stay small, whatever arrives.
// The sockets are real, so the bounds below are wall time, generous enough never to flake; the
// memory a long flood takes is measured by zudrvnet_netsoak.

#include <ZUDrvNet/ZUDrvNet.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "ZUDrvNet/platform/Clock.h"
#include "ZUDrvNet/ports/net/NetAddress.h"
#include "ZUDrvNet/ports/net/NetSerial.h"
#include "support/HostileServer.h"

namespace zutest {
namespace {

using namespace std::chrono_literals;
using ZURS232::IoResult;
using SteadyClock = std::chrono::steady_clock;

// Short time-outs keep the table quick; the bound on each call is its time-out and this much.
constexpr ZURS232::net::NetTimeouts kFast{300ms, 300ms, 200ms};
constexpr auto kSlack = 5s;
constexpr auto kReadWait = 300ms;
// Far more than the port ever needs (a few read chunks), far less than a flood would pile up.
constexpr std::size_t kHeldBound = 64 * 1024;

struct HostileCase {
  const char* name;
  Hostile how;
  const char* scheme;
  bool opens;
  IoResult reads = IoResult::Ok;  // what a read after the open gives
  bool openRaces = false;         // the server's reset may reach the open itself
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kCases[] = {
    {"RandomBytesDuringTheNegotiation", Hostile::RandomBytes, "rfc2217", false},
    {"IacFloodDuringTheNegotiation", Hostile::IacFlood, "rfc2217", false},
    {"SubNegotiationWithoutItsEnd", Hostile::SubWithoutEnd, "rfc2217", false},
    {"ResetAfterAccept", Hostile::ResetAfterAccept, "rfc2217", false},
    {"SilentServer", Hostile::Silent, "rfc2217", false},
    {"NegotiationThenFlood", Hostile::NegotiateThenFlood, "rfc2217", true},
    {"NegotiationThenTelnetCommandsOnly", Hostile::NegotiateThenCommands, "rfc2217", true, IoResult::Timeout},
    {"RawRandomBytes", Hostile::RandomBytes, "tcp", true},
    {"RawResetAfterAccept", Hostile::ResetAfterAccept, "tcp", true, IoResult::Disconnected, true},
};

class NetHostile : public ::testing::TestWithParam<HostileCase> {};

template <class F>
auto timed(SteadyClock::duration& took, F f) {
  const auto start = SteadyClock::now();
  auto r = f();
  took = SteadyClock::now() - start;
  return r;
}

TEST_P(NetHostile, EveryCallEndsByItsTimeOutAndTheBuffersStaySmall) {
  const auto& c = GetParam();
  HostileServer server(c.how);
  const auto address = ZURS232::net::parseNetAddress(server.url(c.scheme));
  ASSERT_TRUE(address);
  auto port = ZURS232::net::makeNetworkPort(*address, kFast);
  SteadyClock::duration took{};
  const bool opened = timed(took, [&] { return port->open(9600); });
  if (!c.openRaces) {
    ASSERT_EQ(opened, c.opens);
  }
  EXPECT_LT(took, kFast.open + kSlack);
  EXPECT_LT(port->heldBytes(), kHeldBound);
  if (!opened) return;

  // The course of a few exchanges: purge, the packet, its acknowledge and a reply.
  for (int i = 0; i < 5; ++i) {
    // The first purge waits for the server's answer, which none of them gives.
    timed(took, [&] {
      port->purge();
      return 0;
    });
    EXPECT_LT(took, kFast.purgeAnswer + kFast.write + kSlack);
    const std::array<std::uint8_t, 4> packet{0, 0, 0, 0xFF};
    // A server that floods us with commands is slow to take our answers: the write may time out.
    EXPECT_NE(timed(took, [&] { return port->write(packet); }), IoResult::Error);
    EXPECT_LT(took, kFast.write + kSlack);
    std::array<std::uint8_t, 5> reply{};
    EXPECT_EQ(timed(took, [&] { return port->read(reply, kReadWait); }), c.reads);
    EXPECT_LT(took, kReadWait + kSlack);
    EXPECT_LT(port->heldBytes(), kHeldBound);
  }
  port->close();
}

INSTANTIATE_TEST_SUITE_P(Servers, NetHostile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A search on a port whose server floods finds nothing and ends as on a meter that answers
// garbage; the library's own pauses run on virtual time, and the other ports name no device.
TEST(NetHostile, FindOnAFloodingServerEnds) {
  HostileServer server(Hostile::NegotiateThenFlood);
  auto clock = std::make_shared<zudrv::platform::VirtualClock>();
  zudrv::platform::setClock(clock);
  for (std::int32_t p = 0; p < ZURS232::kPortCount; ++p)
    ZURS232::RS232::SetDevicePath(p, "/nonexistent/ttyZU" + std::to_string(p));
  ZURS232::RS232::SetDevicePath(1, server.url("rfc2217"));
  {
    tavo::netMeter meter;
    const auto start = SteadyClock::now();
    EXPECT_EQ(meter.FindMeter(1, 9600), 0);
    EXPECT_LT(SteadyClock::now() - start, ZURS232::net::kOpenTimeout + kSlack);
  }
  for (std::int32_t p = 0; p < ZURS232::kPortCount; ++p) ZURS232::RS232::SetDevicePath(p, {});
  zudrv::platform::setClock(nullptr);
}

}  // namespace
}  // namespace zutest
