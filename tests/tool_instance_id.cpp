// zumeter's reading of Windows device instance ids: the USB identity `ports` shows and
// `usb:VID:PID:SERIAL` matches, from the system's USB driver and from FTDI's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/zumeter/InstanceId.h"

namespace {

struct Case {
  std::string id;
  bool usb;
  std::string vid, pid, serial;
};

TEST(ZumeterInstanceId, ReadsVendorProductAndSerialFromUsbAndFtdiIds) {
  const std::vector<Case> cases = {
      {R"(USB\VID_10C4&PID_EA60\0001)", true, "10c4", "ea60", "0001"},
      {R"(usb\vid_10c4&pid_ea60\ABC123)", true, "10c4", "ea60", "ABC123"},
      {R"(USB\VID_067B&PID_2303\5&1A2B3C4D&0&2)", true, "067b", "2303", ""},  // made up by Windows
      {R"(USB\VID_0403&PID_6010&MI_00\6&2F1B3C&0&0000)", true, "0403", "6010", ""},
      {R"(USB\VID_1A86&PID_7523)", true, "1a86", "7523", ""},
      {R"(FTDIBUS\VID_0403+PID_6001+A50285BI\0000)", true, "0403", "6001", "A50285BI"},
      {R"(ftdibus\vid_0403+pid_6015+DK0AB1CD\0000)", true, "0403", "6015", "DK0AB1CD"},
      {R"(FTDIBUS\VID_0403+PID_6001+7&2F1B3C&0&1\0000)", true, "0403", "6001", ""},
      {R"(FTDIBUS\VID_0403+PID_6001\0000)", true, "0403", "6001", ""},
      {R"(FTDIBUS\VID_0403+PID_6001+FT12)", true, "0403", "6001", "FT12"},
      {R"(BTHENUM\VID_1234&PID_5678\X)", true, "1234", "5678", ""},  // no USB serial outside USB and FTDIBUS
      {R"(ACPI\PNP0501\1)", false, "", "", ""},
      {R"(USB\VID_10C4&PID_EA6)", false, "", "", ""},
      {R"(USB\VID_10G4&PID_EA60\0001)", false, "", "", ""},
      {R"(USB\VID_)", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = zumeter::usbFromInstanceId(c.id);
    ASSERT_EQ(got.has_value(), c.usb) << c.id;
    if (!got) continue;
    EXPECT_EQ(got->vendorId, c.vid) << c.id;
    EXPECT_EQ(got->productId, c.pid) << c.id;
    EXPECT_EQ(got->serial, c.serial) << c.id;
  }
}

}  // namespace
