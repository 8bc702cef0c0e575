// The Windows serial port: which COM port a port number names, and what a failed open says.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZUDrvNet/ports/RS232.h"

namespace {

using ZURS232::IoResult;
using ZURS232::RS232;

TEST(RS232Windows, PortNumbersNameComPortsWithUsbAdaptersFirst) {
  const std::vector<std::pair<std::int32_t, std::string>> defaults = {
      {1, R"(\\.\COM1)"},   {8, R"(\\.\COM8)"},   {9, R"(\\.\COM9)"}, {12, R"(\\.\COM12)"},
      {13, R"(\\.\COM13)"}, {15, R"(\\.\COM15)"}, {0, R"(\\.\COM16)"}};
  for (const auto& [p, path] : defaults) EXPECT_EQ(RS232::DevicePath(p), path) << p;
  EXPECT_EQ(RS232::DevicePath(16), "");
  EXPECT_EQ(RS232::DevicePath(-1), "");
}

TEST(RS232Windows, AMissingComPortFailsEveryCall) {
  RS232::SetDevicePath(3, R"(\\.\COM250)");
  RS232 port;
  EXPECT_FALSE(port.Open(3, 9600));
  EXPECT_EQ(port.LastError(), IoResult::Missing);
  EXPECT_FALSE(port.Opened());
  std::vector<std::uint8_t> in(1);
  EXPECT_FALSE(port.Read(in));
  EXPECT_FALSE(port.Write(in));
  port.PurgeComm();
  RS232::SetDevicePath(3, "");
}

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
