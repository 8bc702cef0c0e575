// Network device paths and the telnet side of RFC 2217, on plain buffers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ZUDrvNet/ports/net/NetAddress.h"
#include "ZUDrvNet/ports/net/Telnet.h"

namespace {

using ZURS232::net::NetAddress;
using ZURS232::net::parseNetAddress;
using ZURS232::net::Scheme;
using Bytes = std::vector<std::uint8_t>;
namespace telnet = ZURS232::net::telnet;

// The defaults let a rejected row stop after its scheme; host and port are compared only for
// accepted rows.
struct PathCase {
  const char* path;
  std::optional<Scheme> scheme;  // empty: rejected
  const char* host = "";
  std::uint16_t port = 0;
};

// The accepted rows show that brackets are stripped from an IPv6 host and that 65535 is still a
// port. The rejected ones stand close to them: port 0 and 65536, a sign or a letter in the number,
// text after the port, a user name, an upper-case scheme, and an IPv6 host without brackets.
const PathCase kPaths[] = {
    {"tcp://bench-pi:4001", Scheme::RawTcp, "bench-pi", 4001},
    {"rfc2217://192.168.1.20:2000", Scheme::Rfc2217, "192.168.1.20", 2000},
    {"rfc2217://lab.example.org:65535", Scheme::Rfc2217, "lab.example.org", 65535},
    {"tcp://[::1]:4001", Scheme::RawTcp, "::1", 4001},
    {"tcp://bench-pi", std::nullopt},
    {"tcp://bench-pi:", std::nullopt},
    {"tcp://:4001", std::nullopt},
    {"tcp://bench-pi:0", std::nullopt},
    {"tcp://bench-pi:65536", std::nullopt},
    {"tcp://bench-pi:40x1", std::nullopt},
    {"tcp://bench-pi:+4001", std::nullopt},
    {"tcp://bench-pi:4001/", std::nullopt},
    {"tcp://user@bench-pi:4001", std::nullopt},
    {"tcp://bench pi:4001", std::nullopt},
    {"tcp://$(reboot):4001", std::nullopt},
    {"tcp://a;b:4001", std::nullopt},
    {"tcp://-x:4001", std::nullopt},
    {"tcp://a..b:4001", std::nullopt},
    {"tcp://[::1:4001", std::nullopt},
    {"tcp://[bench]:4001", std::nullopt},
    {"tcp://::1:4001", std::nullopt},
    {"TCP://bench-pi:4001", std::nullopt},
    {"/dev/ttyUSB0", std::nullopt},
};

TEST(NetAddress, ParsesOnlyPlainHostsAndPortNumbers) {
  for (const auto& c : kPaths) {
    const auto a = parseNetAddress(c.path);
    // Has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(a.has_value(), c.scheme.has_value()) << c.path;
    if (!a) continue;
    EXPECT_EQ(a->scheme, *c.scheme) << c.path;
    EXPECT_EQ(a->host, c.host) << c.path;
    EXPECT_EQ(a->port, c.port) << c.path;
  }
  // One character over the 253 that a DNS name may have.
  EXPECT_FALSE(parseNetAddress("tcp://" + std::string(254, 'a') + ":1"));
}

// The scheme alone decides, even where the rest is no usable address, so a mistyped network path
// is not taken for a file name.
TEST(NetAddress, NetworkSchemesAreNeverFiles) {
  EXPECT_TRUE(ZURS232::net::isNetworkPath("tcp://garbage"));
  EXPECT_TRUE(ZURS232::net::isNetworkPath("rfc2217://"));
  EXPECT_FALSE(ZURS232::net::isNetworkPath("/dev/ttyS0"));
  EXPECT_FALSE(ZURS232::net::isNetworkPath("loop:1"));
}

TEST(Telnet, EscapesIacOnTheWayOut) {
  Bytes out;
  telnet::appendEscaped(Bytes{0x00, 0xFF, 0x0D, 0xFF, 0xFF}, out);
  // Each 0xFF is doubled, so five bytes with three of them become eight. The 0x0D passes as it is,
  // with no NUL added.
  EXPECT_EQ(out, (Bytes{0x00, 0xFF, 0xFF, 0x0D, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Telnet, OpeningSetsTheFarPortTo9600EightNoneOneWithoutFlowControl) {
  telnet::Rfc2217Client c;
  // The baud rate travels as four bytes, highest first: 0, 0, 37, 128 is 37 * 256 + 128 = 9600.
  const Bytes expected{255, 251, 0,  255, 251, 44,  255, 253, 0,   255,
                       253, 3,  // WILL BINARY, WILL COM-PORT, DO BINARY, DO SGA
                       255, 250, 44, 1,   0,   0,   37,  128, 255, 240,  // SET-BAUDRATE 9600
                       255, 250, 44, 2,   8,   255, 240,                 // SET-DATASIZE 8
                       255, 250, 44, 3,   1,   255, 240,                 // SET-PARITY none
                       255, 250, 44, 4,   1,   255, 240,                 // SET-STOPSIZE 1
                       255, 250, 44, 5,   1,   255, 240};                // SET-CONTROL no flow control
  EXPECT_EQ(c.opening(9600), expected);
  EXPECT_EQ(c.purge(false), (Bytes{255, 250, 44, 12, 1, 255, 240}));
}

// `data` is what the port's reader should get, `reply` what the client should send back to the
// server.
struct DecodeCase {
  const char* what;
  Bytes in;
  Bytes data;
  Bytes reply;
};

// A DO for an unknown option is answered with WONT (252) and an unwanted WILL with DONT (254). A
// DO for something already agreed gets no answer, which keeps the two sides from confirming each
// other forever.
const DecodeCase kDecode[] = {
    {"plain data", {1, 2, 0x0D, 0x00, 3}, {1, 2, 0x0D, 0x00, 3}, {}},
    {"escaped IAC", {0xFF, 0xFF, 7}, {0xFF, 7}, {}},
    {"a DO we agreed to already", {255, 253, 44}, {}, {}},
    {"an option we do not do", {255, 253, 1, 9}, {9}, {255, 252, 1}},
    {"a WILL we do not want", {255, 251, 1}, {}, {255, 254, 1}},
    {"the server will not echo binary", {255, 252, 0}, {}, {255, 254, 0}},
    {"NOP and GA carry nothing", {255, 241, 5, 255, 249, 6}, {5, 6}, {}},
    {"a notice between data bytes", {1, 255, 250, 44, 107, 0x30, 255, 240, 2}, {1, 2}, {}},
    {"an overlong sub-negotiation is skipped, bounded",
     [] {
       // The end marker must still be recognised after 1000 bytes of body, so that the 9 behind it
       // comes out as data.
       Bytes b{255, 250, 44};
       b.insert(b.end(), 1000, 0x11);
       b.insert(b.end(), {255, 240, 9});
       return b;
     }(),
     {9},
     {}},
};

TEST(Telnet, DecodesServerBytesSplitAnywhere) {
  for (const auto& c : kDecode) {
    // Both ends are included, so one of the two calls may get an empty span. A split inside a
    // command or a doubled 0xFF works only if the decoder keeps its state between calls.
    for (std::size_t split = 0; split <= c.in.size(); ++split) {
      // A fresh client for each split, since decoding state and past answers would carry over.
      telnet::Rfc2217Client client;
      (void)client.opening(9600);
      Bytes data;
      Bytes reply;
      client.decode(std::span(c.in).first(split), data, reply);
      client.decode(std::span(c.in).subspan(split), data, reply);
      EXPECT_EQ(data, c.data) << c.what << ", split at " << split;
      EXPECT_EQ(reply, c.reply) << c.what << ", split at " << split;
    }
  }
}

TEST(Telnet, LearnsTheServersAnswers) {
  telnet::Rfc2217Client c;
  (void)c.opening(9600);
  Bytes data;
  Bytes reply;
  c.decode(Bytes{255, 250, 44,  101, 0,   0, 37,  128, 255, 240, 255, 250, 44, 102, 8,  255,
                 240, 255, 250, 44,  103, 1, 255, 240, 255, 250, 44,  104, 1,  255, 240},
           data, reply);
  // An answer's code is the request's plus 100. So far 101 to 104 have come, and without 105, for
  // the flow control setting, the client is not settled.
  EXPECT_FALSE(c.settled());
  c.decode(Bytes{255, 250, 44, 105, 1, 255, 240}, data, reply);
  EXPECT_TRUE(c.settled());
  EXPECT_EQ(c.reportedBaud(), 9600u);
  EXPECT_FALSE(c.refused());
  // DONT for the COM-PORT option: the server withdraws, and the client confirms with WONT.
  c.decode(Bytes{255, 254, 44}, data, reply);
  EXPECT_TRUE(c.refused());
  EXPECT_EQ(reply, (Bytes{255, 252, 44}));
  EXPECT_TRUE(data.empty());
}

TEST(Telnet, DataBeforeThePurgeAnswerIsStale) {
  telnet::Rfc2217Client c;
  (void)c.opening(9600);
  (void)c.purge(true);
  Bytes data;
  Bytes reply;
  // After purge(true), data counts as old until answer 112 arrives: 1, 2 and the escaped 0xFF are
  // dropped, while 3 and the second escaped 0xFF are kept.
  c.decode(Bytes{1, 2, 255, 255, 255, 250, 44, 112, 1, 255, 240, 3, 255, 255}, data, reply);
  EXPECT_EQ(data, (Bytes{3, 255}));
  EXPECT_EQ(c.purgeAnswers(), 1u);
}

TEST(Telnet, RefusesAStubbornPeerOnlyAFewTimes) {
  telnet::Rfc2217Client c;
  Bytes data;
  Bytes reply;
  for (int i = 0; i < 100; ++i) c.decode(Bytes{255, 253, 24}, data, reply);
  // A refusal takes three bytes, so at most four go out for a hundred requests. Without a limit, a
  // peer that keeps asking would make the reply grow with every request.
  EXPECT_LE(reply.size(), 3u * 4);
}

}  // namespace
