// zumeter doctor on made-up systems: a fake sysfs, /dev, /proc, /etc and /run below one folder
// (--root), a table of situations and the lines the doctor must print for each. Then once on the
// simulated meter, where the search answers and the exit status is 0.

#ifdef ZUMETER_PATH

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/Subprocess.h"

namespace {

namespace fs = std::filesystem;

// A system with one FTDI adapter on ttyUSB0 (latency timer 16 ms), its device node in the group
// "dialout" with mode 0660, and the user alice, not root.
class FakeSystem {
 public:
  // Builds the whole tree below one folder, whose name joins the process id and the situation, so
  // test processes running side by side keep apart. The defaults describe alice outside the group;
  // a situation then changes only what it is about.
  explicit FakeSystem(const std::string& name)
      : root_(fs::path(::testing::TempDir()) / ("doctor_" + std::to_string(::getpid()) + "_" + name)) {
    // Creating a symlink fails where one already exists, so anything left under the same name has
    // to go first.
    fs::remove_all(root_);
    // The identity files sit on the USB device, while the port lies two levels further down, below
    // the interface 1-2:1.0. A reader that starts at the port has to climb to find them.
    const fs::path usb = root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    write(usb / "idVendor", "0403");
    write(usb / "idProduct", "6001");
    write(usb / "serial", "A50285BI");
    write(usb / "manufacturer", "FTDI");
    write(usb / "product", "FT232R USB UART");
    const fs::path port = usb / "1-2:1.0/ttyUSB0";
    write(port / "latency_timer", "16");
    fs::create_directories(root_ / "sys/bus/usb-serial/drivers/ftdi_sio");
    // A relative link is resolved from the folder that holds it, so the target is worked out from
    // port. Writing latency_timer above has already created that folder.
    fs::create_directory_symlink(fs::relative(root_ / "sys/bus/usb-serial/drivers/ftdi_sio", port), port / "driver");
    const fs::path cls = root_ / "sys/class/tty/ttyUSB0";
    // Major and minor number of the node; the udev record in a later situation is named after
    // them, as c188:0.
    write(cls / "dev", "188:0");
    fs::create_directory_symlink(fs::relative(port, cls), cls / "device");
    fs::create_directories(root_ / "sys/class/hidraw");

    // The node is an ordinary empty file: its mode, owner and group are what the access check has
    // to go by.
    write(root_ / "dev/ttyUSB0", "");
    ::chmod((root_ / "dev/ttyUSB0").c_str(), 0660);
    // Only root may give a file to a group it is not in. Otherwise the file keeps the group it was
    // created with.
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown((root_ / "dev/ttyUSB0").c_str(), 0, kDialout), 0);  // the file's group stands for dialout
    }
    struct stat st {};
    ::stat((root_ / "dev/ttyUSB0").c_str(), &st);
    // Read back from the file rather than assumed, so /etc/group below gives the name dialout to
    // whatever group the node really has.
    gid_ = static_cast<long>(st.st_gid);
    // With an owner of 1000, alice becomes 5242, and the owner's permission bits cannot let her
    // in.
    uid_ = static_cast<long>(st.st_uid) + 4242;  // never the file's owner
    write(root_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:" + std::to_string(uid_) + ":" +
                                    std::to_string(uid_) + "::/home/alice:/bin/sh");
    // Both calls write gid_ or uid_ into their files, so they have to come after the two are set.
    groups("");
    status({});
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "run/udev/data");
  }
  // Symlinks are removed as links, not followed, so nothing outside the folder is touched.
  ~FakeSystem() { fs::remove_all(root_); }

  // dialout's member list in /etc/group.
  void groups(const std::string& dialoutMembers) {
    // This is the system's group database. Naming alice here without adding the group in status()
    // makes the case of a user who was added but has not logged in again.
    write(root_ / "etc/group", "root:x:0:\ndialout:x:" + std::to_string(gid_) + ":" + dialoutMembers +
                                   "\nalice:x:" + std::to_string(uid_) + ":");
  }
  // The groups of the doctor's own process.
  void status(const std::vector<long>& extraGroups) {
    // Alice's own group carries the same number as her user id, and it heads the list. With no
    // extra groups the line holds just that one.
    std::string g = std::to_string(uid_);
    for (const auto x : extraGroups) g += " " + std::to_string(x);
    write(root_ / "proc/self/status", "Name:\tzumeter\nUid:\t" + std::to_string(uid_) + "\t" + std::to_string(uid_) +
                                          "\t0\t0\nGid:\t" + std::to_string(uid_) + "\t0\t0\t0\nGroups:\t" + g + "\n");
  }
  // Without openDevice the process exists with an empty fd folder: it runs but holds nothing open.
  void process(int pid, const std::string& comm, const std::string& openDevice = "") {
    write(root_ / ("proc/" + std::to_string(pid) + "/comm"), comm);
    fs::create_directories(root_ / ("proc/" + std::to_string(pid) + "/fd"));
    // The link holds the path as a real /proc would show it, without the made-up root in front. It
    // need not lead to an existing file.
    if (!openDevice.empty()) fs::create_symlink(openDevice, root_ / ("proc/" + std::to_string(pid) + "/fd/3"));
  }
  // Creates missing parent folders and replaces an existing file, which lets a situation overwrite
  // a default such as the latency timer. Text gets a closing newline, as sysfs attributes have;
  // empty text leaves a file of zero length.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << (text.empty() ? "" : "\n");
  }

  const fs::path& root() const { return root_; }
  long dialout() const { return gid_; }

 private:
  static constexpr gid_t kDialout = 20;
  fs::path root_;
  long gid_ = 0;
  long uid_ = 0;
};

// Expected lines are compared whole, so the padding counts: six characters for the state, fourteen
// for the name of the check.
constexpr const char* kUsbLine =
    "ok    serial        /dev/ttyUSB0: USB 0403:6001 (FTDI FT232R USB UART), serial number A50285BI, driver ftdi_sio; "
    "name it with --device usb:0403:6001:A50285BI";
constexpr const char* kLatencyLine =
    "warn  latency       /dev/ttyUSB0: the FTDI latency timer is 16 ms (the default): up to 16 ms more on every "
    "exchange; echo 1 | sudo tee "
    "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer; to keep it: ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
    "DRIVER==\"ftdi_sio\", "
    "ATTR{latency_timer}=\"1\"";
constexpr const char* kSkipped = "fail  search        the search was skipped: --root names a made-up system";

// One row of the table. Expected entries must equal a printed line exactly, while absent entries
// are looked for as substrings of the entire output, so a word there must not occur in any message
// either.
struct Situation {
  // Also becomes the test's name and part of the folder's, with other characters turned into
  // underscores; names must still differ after that.
  const char* name;
  std::function<void(FakeSystem&)> arrange;
  std::vector<std::string> args;         // before "doctor"
  std::vector<std::string> expected;     // lines that must be printed
  std::vector<std::string> absent = {};  // checks that must not be printed
};

const Situation kSituations[] = {
    {"ready",
     [](FakeSystem& s) { s.status({s.dialout()}); },
     {},
     {kUsbLine, "ok    access        /dev/ttyUSB0: readable and writable through the group dialout", kLatencyLine,
      "info  hid           USB-HID not searched: no ids given (0 hidraw devices present); give the meter's ids with "
      "--hid VID:PID",
      kSkipped},
     {"busy", "modemmanager"}},
    {"not in the group",
     [](FakeSystem&) {},
     {},
     {"fail  access        /dev/ttyUSB0: no permission: the device belongs to the group dialout, which you are not in; "
      "sudo usermod -aG dialout alice, then log out and in again"}},
    {"added to the group, not logged in again",
     [](FakeSystem& s) { s.groups("bob,alice"); },
     {},
     {"fail  access        /dev/ttyUSB0: no permission: you are in the group dialout, but this login session started "
      "before you were "
      "added; log out and in again (or run 'newgrp dialout' in this shell)"}},
    {"held by another program",
     [](FakeSystem& s) {
       // Access is granted first, which leaves the open port as the obstacle.
       s.status({s.dialout()});
       s.process(4711, "minicom", "/dev/ttyUSB0");
       // Has a terminal open, not the port; the expected line names 4711 alone.
       s.process(4712, "bash", "/dev/pts/3");
     },
     {},
     {"fail  busy          /dev/ttyUSB0: held open by process 4711 (minicom); the meter link opens a port for one "
      "program only; close that "
      "program (or kill 4711)"}},
    // The run opens the named device only: a port someone else holds is none of its business.
    {"held by another program, another device named",
     [](FakeSystem& s) {
       s.status({s.dialout()});
       s.process(4711, "minicom", "/dev/ttyUSB0");
     },
     {"--device", "/dev/pts/999"},
     {kUsbLine, kSkipped},
     {"busy"}},
    {"ModemManager probes the adapter",
     [](FakeSystem& s) { s.process(300, "ModemManager"); },
     {},
     {"warn  modemmanager  /dev/ttyUSB0: ModemManager runs and probes new serial devices; it can swallow the meter's "
      "first bytes; a udev "
      "rule makes it keep off: ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" "
      "(or: sudo systemctl "
      "disable --now ModemManager)"}},
    {"ModemManager told to keep off",
     [](FakeSystem& s) {
       s.process(300, "ModemManager");
       // udev keeps its record of a character device under c, major and minor, matching the 188:0
       // in the class folder's dev file. Lines starting with E: are its properties.
       s.write(s.root() / "run/udev/data/c188:0", "E:ID_VENDOR_ID=0403\nE:ID_MM_DEVICE_IGNORE=1");
     },
     {},
     {"ok    modemmanager  /dev/ttyUSB0: ModemManager runs and leaves this device alone (ID_MM_DEVICE_IGNORE)"}},
    {"latency timer already 1 ms",
     [](FakeSystem& s) {
       s.write(s.root() / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer", "1");
     },
     {},
     {"ok    latency       /dev/ttyUSB0: the FTDI latency timer is 1 ms"}},
    {"no serial device, and an 8250 port without a UART",
     [](FakeSystem& s) {
       // Takes away the class folder and its device link; the adapter's files below sys/devices
       // stay, but no tty entry leads to them.
       fs::remove_all(s.root() / "sys/class/tty/ttyUSB0");
       s.write(s.root() / "sys/devices/platform/serial8250/tty/ttyS0/type", "0");
       fs::create_directories(s.root() / "sys/class/tty/ttyS0");
       // Three steps up from sys/class/tty/ttyS0 is sys, so the link ends at
       // sys/devices/platform/serial8250.
       fs::create_directory_symlink("../../../devices/platform/serial8250", s.root() / "sys/class/tty/ttyS0/device");
       // The class entry is a folder of its own here, not a link into sys/devices, so the type
       // file has to be present in it as well.
       fs::copy_file(s.root() / "sys/devices/platform/serial8250/tty/ttyS0/type",
                     s.root() / "sys/class/tty/ttyS0/type");
     },
     {},
     {"warn  serial        no serial devices; plug in the meter's USB-serial adapter (then run 'zumeter doctor' again)",
      kSkipped},
     {"access", "/dev/ttyS0"}},
    {"HID meter present, no access",
     [](FakeSystem& s) {
       // HID_ID is bus, vendor and product in hex, the ids padded to eight digits. The option's
       // 1234:abcd has to match 00001234 and 0000ABCD despite padding and case.
       s.write(s.root() / "sys/class/hidraw/hidraw0/device/uevent",
               "DRIVER=hid-generic\nHID_ID=0003:00001234:0000ABCD\nHID_NAME=Meter");
       // A second device with other ids, which must not show up in the output.
       s.write(s.root() / "sys/class/hidraw/hidraw1/device/uevent", "HID_ID=0003:0000046D:0000C52B");
       // The mode 0600 set next leaves the group no rights, so joining a group would not help and
       // the advice is a udev rule instead.
       s.write(s.root() / "dev/hidraw0", "");
       ::chmod((s.root() / "dev/hidraw0").c_str(), 0600);
     },
     {"--hid", "1234:abcd"},
     {"ok    hid           /dev/hidraw0: USB-HID 1234:abcd present",
      "fail  access        /dev/hidraw0: no permission, and no group may use the device; a udev rule gives it to a "
      "group: "
      "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"abcd\", MODE=\"0660\", GROUP=\"plugdev\""},
     {"/dev/hidraw1"}},
    {"HID ids given, no such device",
     [](FakeSystem&) {},
     {"--hid", "1234:abcd"},
     {"warn  hid           no hidraw device has the ids 1234:abcd; plug the meter in on USB, or check the ids "
      "(lsusb)"}},
};

class Doctor : public ::testing::TestWithParam<Situation> {};

// Builds the system, applies the situation, runs the real program on it and compares what it
// printed.
TEST_P(Doctor, SaysWhatIsWrongAndWhatToDo) {
  const auto& sit = GetParam();
  std::string tag = sit.name;
  // The cast matters because isalnum is undefined for negative char values.
  std::replace_if(
      tag.begin(), tag.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  FakeSystem sys(tag);
  sit.arrange(sys);
  auto args = sit.args;
  // The situation's options stand before the command, --root after it.
  for (const auto& a : {std::string("doctor"), std::string("--root"), sys.root().string()}) args.push_back(a);
  zutest::Subprocess run(ZUMETER_PATH, args);
  const auto lines = run.lines();
  // Even the ready system ends with 3, because --root skips the search and so no meter can answer.
  EXPECT_EQ(run.wait(), 3) << "no meter answered" << run.err();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  for (const auto& e : sit.expected)
    EXPECT_NE(std::find(lines.begin(), lines.end(), e), lines.end()) << "missing: " << e << "\nprinted:\n" << all;
  for (const auto& a : sit.absent)
    EXPECT_EQ(all.find(a), std::string::npos) << "unexpected " << a << "\nprinted:\n" << all;
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique:
// "not in the group" becomes not_in_the_group.
INSTANTIATE_TEST_SUITE_P(Situations, Doctor, ::testing::ValuesIn(kSituations), [](const auto& info) {
  std::string n = info.param.name;
  std::replace_if(
      n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return n;
});

// Runs without --root, so the search really takes place, against the simulated meter.
TEST(DoctorSearch, ExitsZeroOnlyWhenAMeterAnswers) {
  zutest::Subprocess run(ZUMETER_PATH, {"--simulate", "--json", "doctor"});
  std::string all;
  for (const auto& l : run.lines()) all += l + "\n";
  EXPECT_EQ(run.wait(), 0) << run.err();
  // The closing quote is left out on purpose of the match, so the message may go on after the port
  // number.
  EXPECT_NE(all.find("\"message\": \"a meter answered on serial port 1"), std::string::npos) << all;
  EXPECT_NE(all.find("\"serial_number\": 4660"), std::string::npos) << all;
}

}  // namespace

#endif
