// The Windows serial port: which COM port a port number names, the line it opens with, and what a
// failed open says.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZUDrvNet/ports/RS232.h"
#include "ZUDrvNet/ports/windows/SerialLine.h"

namespace {

using ZURS232::IoResult;
using ZURS232::RS232;

// Ports 1 to 15 name the COM port of the same number, and port 0 names COM16. Numbers outside 0 to
// 15 get an empty path.
TEST(RS232Windows, PortNumbersNameComPortsWithUsbAdaptersFirst) {
  const std::vector<std::pair<std::int32_t, std::string>> defaults = {
      {1, R"(\\.\COM1)"},   {8, R"(\\.\COM8)"},   {9, R"(\\.\COM9)"}, {12, R"(\\.\COM12)"},
      {13, R"(\\.\COM13)"}, {15, R"(\\.\COM15)"}, {0, R"(\\.\COM16)"}};
  for (const auto& [p, path] : defaults) EXPECT_EQ(RS232::DevicePath(p), path) << p;
  EXPECT_EQ(RS232::DevicePath(16), "");
  EXPECT_EQ(RS232::DevicePath(-1), "");
}

// Whatever the driver or the last program left, an open raises DTR and RTS and drops handshaking.
TEST(RS232Windows, TheLineIsRaw8N1WithDtrAndRtsRaised) {
  DCB zeroed{};
  DCB asAsioOpens{};  // Asio's open disables both lines
  asAsioOpens.fDtrControl = DTR_CONTROL_DISABLE;
  asAsioOpens.fRtsControl = RTS_CONTROL_DISABLE;
  // Starts with values that setLine must replace, so a field it failed to write would show up
  // below.
  DCB handshaking{};
  handshaking.fDtrControl = DTR_CONTROL_HANDSHAKE;
  handshaking.fRtsControl = RTS_CONTROL_TOGGLE;
  handshaking.fOutxCtsFlow = TRUE;
  handshaking.fOutxDsrFlow = TRUE;
  handshaking.fDsrSensitivity = TRUE;
  handshaking.fOutX = TRUE;
  handshaking.fInX = TRUE;
  handshaking.ByteSize = 7;
  handshaking.Parity = EVENPARITY;
  handshaking.StopBits = TWOSTOPBITS;
  handshaking.fParity = TRUE;
  handshaking.fNull = TRUE;
  handshaking.fAbortOnError = TRUE;
  // XonLim stands for the fields setLine has no business with: it has to come out as it went in.
  handshaking.XonLim = 77;
  const std::vector<std::pair<DCB, std::int32_t>> cases = {{zeroed, 9600}, {asAsioOpens, 9600}, {handshaking, 115200}};
  // The binding copies each pair without a reference, because cases is const and setLine changes
  // the DCB in place.
  for (auto [dcb, baud] : cases) {
    const WORD xonLim = dcb.XonLim;
    ZURS232::native::setLine(dcb, baud);
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(baud));
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_TRUE(dcb.fBinary);
    EXPECT_FALSE(dcb.fParity);
    // The baud printed on a failure tells the handshaking case (115200) from the other two (9600).
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE)) << baud;
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE)) << baud;
    EXPECT_FALSE(dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fOutX || dcb.fInX);
    EXPECT_FALSE(dcb.fNull || dcb.fAbortOnError);
    EXPECT_EQ(dcb.XonLim, xonLim);
  }
}

TEST(RS232Windows, AMissingComPortFailsEveryCall) {
  // The path is set on the class, not on one object, so it would outlast this test; the last line
  // resets it for tests that run later in the process.
  RS232::SetDevicePath(3, R"(\\.\COM250)");
  RS232 port;
  EXPECT_FALSE(port.Open(3, 9600));
  EXPECT_EQ(port.LastError(), IoResult::Missing);
  EXPECT_FALSE(port.Opened());
  // One byte, so that a refused Read or Write cannot be put down to an empty request.
  std::vector<std::uint8_t> in(1);
  EXPECT_FALSE(port.Read(in));
  EXPECT_FALSE(port.Write(in));
  // There is no result to check: the call only has to return on a port that never opened.
  port.PurgeComm();
  RS232::SetDevicePath(3, "");
}

// Probe takes the path itself, so no port number or path override is involved. COM250 is tried
// with and without the device prefix, and both spellings must give the same answer.
TEST(RS232Windows, AnOpenTellsAMissingPortFromOneThatIsNoSerialDevice) {
  const std::vector<std::pair<std::string, IoResult>> cases = {
      {R"(\\.\COM250)", IoResult::Missing},
      {"COM250", IoResult::Missing},
      {R"(C:\no\such\folder\port)", IoResult::Missing},
      {"NUL", IoResult::NotADevice},  // opens, but takes no serial settings
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(RS232::Probe(path, 9600), expected) << path;
}

}  // namespace
