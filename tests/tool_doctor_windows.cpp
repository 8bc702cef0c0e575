// What zumeter doctor on Windows makes of the system's answers about a COM port: USB identity,
// a port another program holds, the FTDI latency timer and its advice. Checked on every system;
// the Windows calls that gather the answers are thin (doctor/windows/Doctor.cpp).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/zumeter/doctor/windows/Checks.h"

namespace {

using zumeter::doctor::ComPort;
using zumeter::doctor::Finding;
using zumeter::doctor::PortOpen;
using zumeter::doctor::Status;

// One expected line: its status and check, and words its message and fix must hold.
struct Line {
  // Status and check must be equal to the finding's; message and fix need only occur in it. An
  // empty text occurs in any other, so it checks nothing.
  Status status;
  std::string check;
  std::string message;
  std::string fix;
};

struct Case {
  std::string what;
  ComPort port;
  // The full list in order: a finding too many or too few fails the case.
  std::vector<Line> lines;
};

// A port as FTDI's own driver reports it. The latency fields are left for with() to set, as they
// are what the FTDI cases vary.
ComPort ftdi() {
  ComPort p;
  p.name = "COM3";
  p.friendlyName = "USB Serial Port (COM3)";
  p.manufacturer = "FTDI";
  // This driver joins the parts with + and puts the serial number third, ahead of the last
  // backslash; the USB driver's ids below use & and put it after that backslash.
  p.instanceId = R"(FTDIBUS\VID_0403+PID_6001+A50285BI\0000)";
  p.service = "FTSER2K";
  p.target = R"(\Device\VCP0)";
  return p;
}

// The two values describe three situations: read with a number, read without one (a value that is
// not a number), and not read at all, where the driver's default of 16 ms is reported. The port is
// taken by value, so the caller's copy stays as it was.
ComPort with(ComPort p, bool read, std::optional<std::uint32_t> latency) {
  p.latencyRead = read;
  p.latency = latency;
  return p;
}

TEST(ZumeterDoctorWindows, FindingsOfEachPort) {
  ComPort cdc;
  cdc.name = "COM7";
  cdc.friendlyName = "USB Serial Device (COM7)";
  // The last part contains &, which marks it as made up by Windows and not the device's own serial
  // number, so it must not end up in the selector.
  cdc.instanceId = R"(USB\VID_1A86&PID_55D4\5&1A2B3C&0&2)";
  cdc.service = "usbser";
  // The advice for a held port quotes this name as the text to search for.
  cdc.target = R"(\Device\USBSER000)";
  cdc.open = PortOpen::Held;
  ComPort builtIn;
  builtIn.name = "COM1";
  builtIn.friendlyName = "Communications Port (COM1)";
  // There is no vendor or product id in here, so the expected line falls back on the friendly name
  // and the driver.
  builtIn.instanceId = R"(ACPI\PNP0501\1)";
  builtIn.service = "Serial";
  // With nothing but a name, the port still gets its ok serial line, "without a device entry",
  // followed by a warning that the device has gone.
  ComPort bare;
  bare.name = "COM20";
  bare.open = PortOpen::Missing;
  // Differs from bare only in how opening went, so the two cases show that a missing port and a
  // failing one get different messages, the latter carrying the system's error text.
  ComPort failing = bare;
  failing.open = PortOpen::Failed;
  failing.openError = "The semaphore timeout period has expired";

  // The friendly name brings its own brackets, hence the double closing one after COM3.
  const std::string serialWords = "USB 0403:6001 (FTDI USB Serial Port (COM3)), serial number A50285BI, driver FTSER2K";
  const std::vector<Case> cases = {
      {"FTDI at its default latency",
       with(ftdi(), true, 16),
       {{Status::Ok, "serial", serialWords, "--device usb:0403:6001:A50285BI"},
        {Status::Warn, "latency", "latency timer is 16 ms (the default): up to 16 ms more", "set it to 1"}}},
      {"FTDI with no value: the driver's default",
       with(ftdi(), false, std::nullopt),
       {{Status::Ok, "serial", serialWords, ""}, {Status::Warn, "latency", "16 ms (the default)", "Latency Timer"}}},
      {"FTDI at 1 ms",
       with(ftdi(), true, 1),
       {{Status::Ok, "serial", serialWords, ""}, {Status::Ok, "latency", "latency timer is 1 ms", ""}}},
      {"FTDI at 2 ms",
       with(ftdi(), true, 2),
       {{Status::Ok, "serial", serialWords, ""}, {Status::Warn, "latency", "is 2 ms: up to 2 ms more", "set it to 1"}}},
      {"FTDI latency not a number",
       with(ftdi(), true, std::nullopt),
       {{Status::Ok, "serial", serialWords, ""}, {Status::Warn, "latency", "not a number", "Device Manager"}}},
      {"a CDC adapter another program holds, its made-up serial left out",
       cdc,
       {{Status::Ok, "serial", "USB 1a86:55d4 (USB Serial Device (COM7)), driver usbser", "--device usb:1a86:55d4"},
        {Status::Fail, "busy", "held open by another program", R"(search for \Device\USBSER000)"}}},
      {"a built-in port", builtIn, {{Status::Ok, "serial", "Communications Port (COM1), driver Serial", ""}}},
      {"a port without a device entry that has gone",
       bare,
       {{Status::Ok, "serial", "without a device entry", ""}, {Status::Warn, "busy", "the device has gone", ""}}},
      {"a port that does not open",
       failing,
       {{Status::Ok, "serial", "without a device entry", ""},
        {Status::Warn, "busy", "does not open: The semaphore timeout", ""}}},
  };
  for (const auto& c : cases) {
    const auto got = zumeter::doctor::portFindings(c.port);
    // Has to stop the test on a mismatch, because the loop below indexes c.lines by the number of
    // findings.
    ASSERT_EQ(got.size(), c.lines.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, c.lines[i].status) << c.what << ", line " << i;
      EXPECT_EQ(got[i].check, c.lines[i].check) << c.what;
      EXPECT_EQ(got[i].subject, c.port.name) << c.what;
      EXPECT_NE(got[i].message.find(c.lines[i].message), std::string::npos) << c.what << ": " << got[i].message;
      EXPECT_NE(got[i].fix.find(c.lines[i].fix), std::string::npos) << c.what << ": " << got[i].fix;
    }
  }
  // Only a serial number of the device's own is offered for the selector.
  EXPECT_EQ(zumeter::doctor::portFindings(cdc)[0].fix.find("55d4:"), std::string::npos);
}

TEST(ZumeterDoctorWindows, PortsInComOrderOrNoneAtAll) {
  // Sorted as text these would come out as COM1, COM10, COM2; the expected order is by number.
  // Each port has only a name and yields one finding, so the subjects list each port once.
  std::vector<ComPort> ports(3);
  ports[0].name = "COM10";
  ports[1].name = "COM2";
  ports[2].name = "COM1";
  std::vector<std::string> order;
  for (const auto& f : zumeter::doctor::serialFindings(ports)) order.push_back(f.subject);
  EXPECT_EQ(order, (std::vector<std::string>{"COM1", "COM2", "COM10"}));

  // An empty list is reported as a warning of its own, not as silence.
  const auto none = zumeter::doctor::serialFindings({});
  ASSERT_EQ(none.size(), 1U);
  EXPECT_EQ(none[0].status, Status::Warn);
  EXPECT_EQ(none[0].message, "no COM ports");
}

TEST(ZumeterDoctorWindows, ReadsComNamesAndRegistryNumbers) {
  // A name counts when it is COM in either case followed by 1 to 256, with no leading zero and
  // nothing after the number. Both ends are probed: 256 is accepted, 257 and 0 are not.
  const std::vector<std::pair<std::string, std::optional<int>>> names = {{"COM1", 1},
                                                                         {"com10", 10},
                                                                         {"COM256", 256},
                                                                         {"COM257", std::nullopt},
                                                                         {"COM0", std::nullopt},
                                                                         {"COM01", std::nullopt},
                                                                         {"LPT1", std::nullopt},
                                                                         {"COM", std::nullopt},
                                                                         {"COMX", std::nullopt},
                                                                         {"COM3 ", std::nullopt},
                                                                         {"", std::nullopt}};
  for (const auto& [name, n] : names) EXPECT_EQ(zumeter::doctor::comNumber(name), n) << name;

  using Bytes = std::vector<std::uint8_t>;
  // Type 4 is REG_DWORD, stored lowest byte first, so 16, 0, 0, 0 reads as 16.
  EXPECT_EQ(zumeter::doctor::registryDword(4, Bytes{16, 0, 0, 0}), 16U);
  // The last byte has its top bit set, so the result would go wrong if the bytes were joined as
  // signed numbers.
  EXPECT_EQ(zumeter::doctor::registryDword(4, Bytes{0x01, 0x02, 0x03, 0x84}), 0x84030201U);
  // One byte short of a whole value gives no number, not a partial one.
  EXPECT_EQ(zumeter::doctor::registryDword(4, Bytes{16, 0, 0}), std::nullopt);
  // Four bytes long, as a number would be, so here the type alone must cause the refusal.
  EXPECT_EQ(zumeter::doctor::registryDword(1, Bytes{'1', 0, 0, 0}), std::nullopt);  // REG_SZ
  EXPECT_EQ(zumeter::doctor::registryDword(11, Bytes(8, 0)), std::nullopt);         // REG_QWORD
}

}  // namespace
