// zumeter doctor: why a meter is not found, one line a finding with what to do, then the search.
//
// Everything is read from files, so a test can hand it a made-up system: sysfs (serial and
// hidraw devices, their USB identity, driver and FTDI latency timer), /dev (permissions), /proc
// (our credentials, who holds a port open, whether ModemManager runs), /etc (group membership)
// and /run/udev/data (the property that makes ModemManager leave a device alone).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Device.h"
#include "Exit.h"
#include "Output.h"
#include "doctor/Findings.h"

namespace zumeter {

const char* const kDoctorHelp = "Say why a meter is not found, and what to do (exit 0 only when one answers)";

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultFtdiLatencyMs = 16;

using doctor::Finding;
using doctor::Status;

// Reads to the end of the stream instead of asking for the file size, which /proc and sysfs do not
// report truthfully. A file that cannot be opened gives nullopt, an empty one an empty string.
std::optional<std::string> readText(const fs::path& p) {
  std::ifstream f(p);
  if (!f) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Takes the number at the start and ignores what follows, so "12abc" gives 12; a caller that needs
// the whole text to be a number must check that itself. No digits, a leading space or an overflow
// give nullopt.
std::optional<long> readNumber(const std::string& text) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// Empty pieces are dropped, so this suits lists and lines but not records whose fields count by
// position; those need splitKeepEmpty.
std::vector<std::string> words(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string w;
  std::istringstream in(s);
  while (std::getline(in, w, sep))
    if (!w.empty()) out.push_back(w);
  return out;
}

// A missing or unreadable directory gives an empty list rather than an exception, and an error on
// the way ends the list early. Sorting keeps the findings in the same order from run to run.
std::vector<std::string> sortedEntries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Creds {
  long uid = -1;
  std::set<long> gids;  // the process's groups, primary included
  std::string user;
};

struct Group {
  std::string name;
  long gid = -1;
  std::vector<std::string> members;
};

// A snapshot of credentials, groups and open descriptors, taken once in the constructor and only
// read afterwards. File access goes through path(), which is what lets a made-up root stand in for
// the real system.
class System {
 public:
  explicit System(const DoctorOptions& o) : root_(o.root) {
    // This has to run in the body, not in the initialiser list: it also sets primaryGid_, which is
    // declared after creds_ and whose own initialiser would then put -1 back.
    creds_ = readCreds();
    for (const auto& line : words(readText(path("/etc/group")).value_or(""), '\n')) {
      // name:x:gid:members; the members field may be missing.
      const auto parts = splitKeepEmpty(line, ':');
      if (parts.size() < 3) continue;
      Group g{parts[0], readNumber(parts[2]).value_or(-1),
              parts.size() > 3 ? words(parts[3], ',') : std::vector<std::string>{}};
      groups_.push_back(std::move(g));
    }
    scanProcesses();
  }

  fs::path path(const std::string& absolute) const {
    // The leading slash is cut off because joining an absolute path with / would discard the root.
    // With root /tmp/r, "/proc" becomes /tmp/r/proc.
    return root_.empty() ? fs::path(absolute) : fs::path(root_) / absolute.substr(1);
  }
  const Creds& creds() const { return creds_; }

  std::string groupName(long gid) const {
    for (const auto& g : groups_)
      if (g.gid == gid) return g.name;
    return std::to_string(gid);
  }
  // In /etc/group (or the primary group in /etc/passwd) but not among this process's groups.
  bool memberOnPaper(long gid) const {
    for (const auto& g : groups_)
      if (g.gid == gid && std::find(g.members.begin(), g.members.end(), creds_.user) != g.members.end()) return true;
    return primaryGid_ == gid;
  }

  // Processes other than this one that hold `device` open: "1234 (minicom)".
  std::vector<std::string> holders(const std::string& device) const {
    // Descriptor targets are compared as text, so the device must be given by its node name, such
    // as /dev/ttyUSB0, and without the made-up root.
    std::vector<std::string> out;
    for (const auto& [pid, comm, fds] : processes_)
      if (std::find(fds.begin(), fds.end(), device) != fds.end())
        out.push_back(std::to_string(pid) + " (" + comm + ")");
    return out;
  }
  // The kernel cuts comm to 15 characters, so a longer name would not match; ModemManager has 12.
  bool running(const std::string& comm) const {
    return std::any_of(processes_.begin(), processes_.end(), [&](const auto& p) { return p.comm == comm; });
  }

 private:
  struct Process {
    long pid;
    std::string comm;
    std::vector<std::string> fds;  // what the descriptors point to
  };

  // Keeps empty fields so that positions hold: "name:x:20:" gives four fields, the last one empty.
  static std::vector<std::string> splitKeepEmpty(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (const char c : s) {
      if (c == sep)
        out.emplace_back();
      else
        out.back().push_back(c);
    }
    return out;
  }

  Creds readCreds() {
    Creds c;
    for (const auto& line : words(readText(path("/proc/self/status")).value_or(""), '\n')) {
      // The fields are parted by tabs and the first id is the real one, but the supplementary
      // groups are a single field parted by spaces, hence the second split below.
      const auto f = words(line, '\t');
      if (f.size() >= 2 && f[0] == "Uid:") c.uid = readNumber(f[1]).value_or(-1);
      if (f.size() >= 2 && f[0] == "Gid:") c.gids.insert(readNumber(f[1]).value_or(-1));
      if (!f.empty() && f[0] == "Groups:" && f.size() >= 2)
        for (const auto& g : words(f[1], ' '))
          if (const auto n = readNumber(g)) c.gids.insert(*n);
    }
    for (const auto& line : words(readText(path("/etc/passwd")).value_or(""), '\n')) {
      const auto f = splitKeepEmpty(line, ':');
      // A uid field that is no number is nullopt, which equals no long, not even the -1 of an
      // unknown uid.
      if (f.size() >= 4 && readNumber(f[2]) == c.uid) {
        c.user = f[0];
        primaryGid_ = readNumber(f[3]).value_or(-1);
        break;
      }
    }
    return c;
  }

  void scanProcesses() {
    // Our own pid means nothing in a made-up /proc, where it could hide a process of the test; -1
    // matches none.
    const long self = root_.empty() ? static_cast<long>(::getpid()) : -1;
    for (const auto& name : sortedEntries(path("/proc"))) {
      const auto pid = readNumber(name);
      // Comparing the number written back with the name keeps only pure pid directories: "12abc"
      // would read as 12 but differs.
      if (!pid || std::to_string(*pid) != name || *pid == self) continue;
      Process p{*pid, readText(path("/proc/" + name + "/comm")).value_or("?"), {}};
      // Another user's descriptors can usually be listed only by root. Such a process stays in the
      // list with no descriptors, so running() still sees it while holders() does not.
      for (const auto& fd : sortedEntries(path("/proc/" + name + "/fd"))) {
        std::error_code ec;
        // The link is read but not resolved, since a target may be something like "socket:[123]"
        // that is no path. A descriptor closed since the listing gives an error and is skipped.
        const auto target = fs::read_symlink(path("/proc/" + name + "/fd/" + fd), ec);
        if (!ec) p.fds.push_back(target.string());
      }
      processes_.push_back(std::move(p));
    }
  }

  std::string root_;
  Creds creds_;
  long primaryGid_ = -1;
  std::vector<Group> groups_;
  std::vector<Process> processes_;
};

struct UsbInfo {
  std::string vendor, product, serial, productName, manufacturer;
};

// The USB device above a sysfs device directory, if any.
std::optional<UsbInfo> usbAbove(const System& sys, const fs::path& deviceLink) {
  std::error_code ec;
  // The class entry is a link; only its resolved path has the hardware's own hierarchy as parents.
  // From .../1-2/1-2:1.0/ttyUSB0 the walk passes the interface 1-2:1.0, which has no idVendor, and
  // stops at the device 1-2.
  fs::path dir = fs::canonical(deviceLink, ec);
  if (ec) return std::nullopt;
  const fs::path top = fs::canonical(sys.path("/sys"), ec);
  for (; !dir.empty() && dir != top && dir != dir.root_path(); dir = dir.parent_path()) {
    const auto vid = readText(dir / "idVendor");
    const auto pid = readText(dir / "idProduct");
    if (vid && pid)
      return UsbInfo{*vid, *pid, readText(dir / "serial").value_or(""), readText(dir / "product").value_or(""),
                     readText(dir / "manufacturer").value_or("")};
  }
  return std::nullopt;
}

// The driver entry is a link to the driver's directory, whose last component is the name, such as
// ftdi_sio. A device without that link gives an empty string.
std::string driverOf(const fs::path& deviceLink) {
  std::error_code ec;
  const auto d = fs::read_symlink(deviceLink / "driver", ec);
  return ec ? std::string() : d.filename().string();
}

// Read and write access to a device node for this process, and the finding that says so.
Finding accessFinding(const System& sys, const std::string& dev, const std::string& udevHint) {
  // Judges by owner, group and mode instead of opening the node, so the port is not disturbed and
  // a made-up system can be checked as well.
  struct stat st {};
  if (::stat(sys.path(dev).c_str(), &st) != 0)
    return {Status::Fail, "access", dev, "the kernel has the device but there is no device node",
            "check that udev runs (systemctl status systemd-udevd)"};
  const auto& c = sys.creds();
  const bool owner = c.uid == static_cast<long>(st.st_uid);
  const bool inGroup = c.gids.count(static_cast<long>(st.st_gid)) > 0;
  // The kernel applies just one class of bits: the owner's if the uid matches, else the group's,
  // else the others'. An owner refused by his own bits is not helped by his group. For a 0660 node
  // of group dialout, a member needs 0060, which is there.
  const mode_t need = owner ? (S_IRUSR | S_IWUSR) : inGroup ? (S_IRGRP | S_IWGRP) : (S_IROTH | S_IWOTH);
  const std::string group = sys.groupName(static_cast<long>(st.st_gid));
  // Root passes whatever the mode bits say.
  if (c.uid == 0 || (st.st_mode & need) == need)
    return {Status::Ok, "access", dev,
            "readable and writable" + (inGroup && !owner ? " through the group " + group : std::string()), ""};
  // Group 0 is left out, so a node of root's group leads to the udev rule rather than to advice to
  // join that group.
  const bool groupMayUse = st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (groupMayUse && sys.memberOnPaper(static_cast<long>(st.st_gid)))
    return {Status::Fail, "access", dev,
            "no permission: you are in the group " + group + ", but this login session started before you were added",
            "log out and in again (or run 'newgrp " + group + "' in this shell)"};
  if (groupMayUse)
    return {Status::Fail, "access", dev,
            "no permission: the device belongs to the group " + group + ", which you are not in",
            "sudo usermod -aG " + group + " " + (c.user.empty() ? "$USER" : c.user) + ", then log out and in again"};
  return {Status::Fail, "access", dev, "no permission, and no group may use the device", udevHint};
}

// `busyCheck`: whether a port another program holds matters, as it does to the whole search; with
// --device or --port the named devices have a busy check of their own.
void serialChecks(const System& sys, std::vector<Finding>& out, bool busyCheck) {
  const bool modemManager = sys.running("ModemManager");
  int found = 0;
  for (const auto& name : sortedEntries(sys.path("/sys/class/tty"))) {
    const fs::path cls = sys.path("/sys/class/tty/" + name);
    const fs::path deviceLink = cls / "device";
    std::error_code ec;
    if (!fs::exists(deviceLink, ec)) continue;  // virtual terminals and ptys have no device
    // Built-in 8250 ports are listed whether a UART is fitted or not; type 0 means none is.
    if (name.rfind("ttyS", 0) == 0 && readText(cls / "type").value_or("0") == "0") continue;
    // Counts the ports that passed both filters above, so a machine with only empty built-in ports
    // still gets the "no serial devices" warning.
    ++found;
    const std::string dev = "/dev/" + name;
    const auto usb = usbAbove(sys, deviceLink);
    const std::string driver = driverOf(deviceLink);
    std::string what;
    if (usb) {
      what = "USB " + usb->vendor + ":" + usb->product;
      if (!usb->manufacturer.empty() || !usb->productName.empty())
        what += " (" + usb->manufacturer + (usb->manufacturer.empty() ? "" : " ") + usb->productName + ")";
      if (!usb->serial.empty()) what += ", serial number " + usb->serial;
    } else {
      what = "built-in port";
    }
    if (!driver.empty()) what += ", driver " + driver;
    // The same form that resolveUsbSerial takes, for example usb:0403:6001:A1. The serial is added
    // when there is one, to tell apart two adapters with equal ids.
    const std::string selector =
        usb ? "usb:" + usb->vendor + ":" + usb->product + (usb->serial.empty() ? "" : ":" + usb->serial) : dev;
    out.push_back({Status::Ok, "serial", dev, what, usb ? "name it with --device " + selector : ""});

    // Shown only when no group may use the node; the other refusals bring a fix of their own.
    const std::string rule = usb ? "a udev rule gives it to a group: SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" +
                                       usb->vendor + "\", ATTRS{idProduct}==\"" + usb->product +
                                       "\", MODE=\"0660\", GROUP=\"dialout\""
                                 : "ask for read and write access to it";
    out.push_back(accessFinding(sys, dev, rule));

    if (const auto h = busyCheck ? sys.holders(dev) : std::vector<std::string>{}; !h.empty()) {
      std::string who;
      for (const auto& p : h) who += (who.empty() ? "" : ", ") + p;
      // Each holder reads like "1234 (minicom)", so its first word is the pid for the kill
      // command. Only the first holder's pid is given there.
      out.push_back({Status::Fail, "busy", dev,
                     "held open by process " + who + "; the meter link opens a port for one program only",
                     "close that program (or kill " + words(h.front(), ' ').front() + ")"});
    }

    const bool probed = name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0;
    if (modemManager && probed) {
      // The dev file holds major and minor, such as 188:0, and udev keeps that device's properties
      // in c188:0. If either file is missing the text is empty, and the warning below is given.
      const auto numbers = readText(cls / "dev").value_or("");
      const auto udev = readText(sys.path("/run/udev/data/c" + numbers)).value_or("");
      if (udev.find("E:ID_MM_DEVICE_IGNORE=1") != std::string::npos) {
        out.push_back({Status::Ok, "modemmanager", dev,
                       "ModemManager runs and leaves this device alone (ID_MM_DEVICE_IGNORE)", ""});
      } else {
        out.push_back({Status::Warn, "modemmanager", dev,
                       "ModemManager runs and probes new serial devices; it can swallow the meter's first bytes",
                       usb ? "a udev rule makes it keep off: ATTRS{idVendor}==\"" + usb->vendor +
                                 "\", ATTRS{idProduct}==\"" + usb->product +
                                 "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" (or: sudo systemctl disable --now ModemManager)"
                           : "sudo systemctl disable --now ModemManager"});
      }
    }

    // Only ports whose driver offers this file get a latency finding; the others are passed over
    // without a word.
    if (const auto latency = readText(deviceLink / "latency_timer")) {
      const long ms = readNumber(*latency).value_or(0);
      // A timer of 16 therefore warns and is marked as the default, while 1 is reported as ok.
      if (ms > 1) {
        out.push_back({Status::Warn, "latency", dev,
                       "the FTDI latency timer is " + std::to_string(ms) + " ms" +
                           (ms == kDefaultFtdiLatencyMs ? " (the default)" : "") + ": up to " + std::to_string(ms) +
                           " ms more on every exchange",
                       "echo 1 | sudo tee /sys/bus/usb-serial/devices/" + name +
                           "/latency_timer; to keep it: ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
                           "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""});
      } else {
        out.push_back({Status::Ok, "latency", dev, "the FTDI latency timer is " + std::to_string(ms) + " ms", ""});
      }
    }
  }
  if (found == 0)
    out.push_back({Status::Warn, "serial", "", "no serial devices",
                   "plug in the meter's USB-serial adapter (then run 'zumeter doctor' again)"});
}

void hidChecks(const System& sys, const std::string& hid, std::vector<Finding>& out) {
  // Listed before the ids are looked at, because the finding for a search without ids tells how
  // many devices there are.
  const auto names = sortedEntries(sys.path("/sys/class/hidraw"));
  if (hid.empty()) {
    out.push_back({Status::Info, "hid", "",
                   "USB-HID not searched: no ids given (" + std::to_string(names.size()) + " hidraw devices present)",
                   "give the meter's ids with --hid VID:PID"});
    return;
  }
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  parseUsbIds(hid, vendor, product);
  char want[32];
  // Ids 0403:6001 give HID_ID=0003:00000403:00006001. That is 29 characters and the closing zero,
  // so it fits the 32 of the buffer.
  std::snprintf(want, sizeof want, "HID_ID=%04X:%08X:%08X", 3, vendor, product);  // bus 3: USB
  int matched = 0;
  for (const auto& name : names) {
    const auto uevent = readText(sys.path("/sys/class/hidraw/" + name + "/device/uevent")).value_or("");
    std::string upper = uevent;
    // The pattern is written in upper case, so the uevent text is raised to match whichever case
    // its hex digits have.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (upper.find(want) == std::string::npos) continue;
    ++matched;
    const std::string dev = "/dev/" + name;
    out.push_back({Status::Ok, "hid", dev, "USB-HID " + hid + " present", ""});
    char ids[64];
    // Fills the middle of the rule, from the vendor's digits to the product's; the quotes before
    // and after come from the strings joined around it. The digits are in lower case, as sysfs
    // writes them and as ATTRS compares them.
    std::snprintf(ids, sizeof ids, "%04x\", ATTRS{idProduct}==\"%04x", vendor, product);
    out.push_back(
        accessFinding(sys, dev,
                      std::string("a udev rule gives it to a group: KERNEL==\"hidraw*\", ATTRS{idVendor}==\"") + ids +
                          "\", MODE=\"0660\", GROUP=\"plugdev\""));
  }
  if (matched == 0)
    out.push_back({Status::Warn, "hid", "", "no hidraw device has the ids " + hid,
                   "plug the meter in on USB, or check the ids (lsusb)"});
}

}  // namespace

// Takes the snapshot, prints the checks made from files, then looks at the named devices, and
// searches last. The search comes at the end because it throws when no meter answers, and nothing
// after it would run.
void runDoctor(Session& s, const DoctorOptions& o, std::ostream& out) {
  const System sys(o);
  std::vector<Finding> findings;
  // Named devices turn off the busy check here, as the loop below makes it for them; otherwise one
  // port could be reported twice.
  serialChecks(sys, findings, s.namedDevices().empty());
  hidChecks(sys, s.options().hid, findings);
  doctor::printHeader(out, s);
  doctor::print(out, findings, s);

  // A device named on the command line that another program holds open, whether or not it took a
  // lock: the search below cannot tell the meter's silence from that program's reading.
  if (o.root.empty()) {
    // Kept apart from the earlier findings so that only the new lines are printed, then added to
    // them for the JSON document.
    std::vector<Finding> busy;
    for (const auto& dev : s.namedDevices()) {
      const auto h = otherHolders(dev);
      if (h.empty()) continue;
      busy.push_back({Status::Fail, "busy", dev,
                      "held open by process " + holderList(h) + "; the meter link opens a port for one program only",
                      "close that program (or kill " + std::to_string(h.front().pid) + ")"});
    }
    doctor::print(out, busy, s);
    findings.insert(findings.end(), busy.begin(), busy.end());
  }

  // A made-up system has no meter to search for; the real search goes where the options say.
  std::optional<ToolError> skipped;
  // With a skip reason set, the last call does not connect and ends by throwing this error, so a
  // run with --root never ends as if a meter had answered.
  if (!o.root.empty()) skipped = ToolError(Exit::NoMeter, "the search was skipped: --root names a made-up system");
  doctor::searchAndEnd(s, std::move(findings), std::move(skipped), out);
}

}  // namespace zumeter
