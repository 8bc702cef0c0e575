/*
 * Turns the state of a serial device path into a plain verdict: usable, or an error that says what
 * stands in the way. checkDevice probes the port as the driver library does and maps each result
 * to a ToolError, asking groupOf, otherHolders or openError for the detail the message needs.
 * otherHolders joins two sources, the descriptors listed in /proc and the library's lock file,
 * since either can miss a holder. serveSimulator stands apart: it puts a simulated meter behind a
 * pseudo-terminal whose path is used like a real port's.
 */
#include "Device.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ZUDrvNet/ports/RS232.h"
#include "zusim/PtyServer.h"

namespace zumeter {

const char* const kExampleDevice = "/dev/ttyUSB0";
const char* const kDeviceWord = "PATH";

namespace {

// The group whose members may use a device (dialout for serial ports on Debian); empty when no
// group but root's gets read and write access.
std::string groupOf(const struct stat& st) {
  constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
  // Both group bits are needed: mode 0660 with group dialout gives "dialout", while 0640 gives an
  // empty string, as joining that group would not allow writing.
  if (st.st_gid == 0 || (st.st_mode & kGroupReadWrite) != kGroupReadWrite) return "";
  const struct group* g = ::getgrgid(st.st_gid);
  return g && g->gr_name ? g->gr_name : "";
}

// errno of opening `path` read-write, 0 when it opens.
int openError(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

class PtyPort final : public SimulatedPort {
 public:
  explicit PtyPort(std::shared_ptr<zusim::Meter> meter) : server_(std::move(meter)) {}
  [[nodiscard]] const std::string& devicePath() const override { return server_.devicePath(); }

 private:
  // Held by value, so the pseudo-terminal is served exactly as long as the port object lives.
  zusim::PtyServer server_;
};

std::string programOf(long pid) {
  // The process may have ended since its number was read; the name then stays empty and "?" stands
  // in.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? std::string("?") : name;
}

}  // namespace

bool deviceExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string canonicalDevice(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

void checkDevice(const std::string& path, std::int32_t baud) {
  // Kept for the permission case below, where groupOf reads the device's group and mode from it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw fail::deviceMissing(path);
  }
  // Opened the way the library opens it, so that a port another program holds shows as busy.
  switch (ZURS232::RS232::Probe(path, baud)) {
    case ZURS232::IoResult::Ok:
      return;
    case ZURS232::IoResult::AccessDenied:
      throw fail::noPermission(path, groupOf(st));
    case ZURS232::IoResult::Busy:
      throw fail::deviceBusy(path, holderList(otherHolders(path)));
    case ZURS232::IoResult::NotADevice:
      throw fail::notASerialDevice(path);
    case ZURS232::IoResult::Missing:
      throw fail::deviceMissing(path);
    default: {
      // The probe gave no cause with an answer of its own, so a plain open is tried for its errno.
      // If that succeeds, the path itself opens and the message blames the line settings.
      const int err = openError(path);
      throw fail::cannotOpen(path,
                             err != 0 ? std::strerror(err) : "it does not take " + std::to_string(baud) + " baud 8N1");
    }
  }
}

std::optional<ToolError> refusedAfterSearch(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (openError(path) == EACCES || openError(path) == EPERM)) {
    return fail::noPermission(path, groupOf(st), true);
  }
  return std::nullopt;
}

std::vector<Holder> otherHolders(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<Holder> out;
  std::error_code ec;
  // Links under /proc/PID/fd name the resolved file, so a symbolic link given as `path` must be
  // resolved before comparing.
  const fs::path device = fs::canonical(path, ec);
  if (ec) return out;
  // A pseudo-terminal's number, for telling its server (which holds the master) apart.
  std::optional<std::string> ptyIndex;
  // The prefix is nine characters long, so "/dev/pts/3" leaves "3", to be compared with the
  // tty-index line in fdinfo.
  if (const std::string d = device.string(); d.rfind("/dev/pts/", 0) == 0) ptyIndex = d.substr(9);
  const std::string self = std::to_string(::getpid());
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    // Only the all-digit names in /proc are processes; this program's own descriptors do not
    // count.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    bool holds = false;
    bool serves = false;
    std::error_code fdEc;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      std::error_code linkEc;
      const fs::path target = fs::read_symlink(fd.path(), linkEc);
      if (linkEc) continue;
      if (target == device) holds = true;
      if (ptyIndex && (target == "/dev/ptmx" || target == "/dev/pts/ptmx")) {
        std::ifstream info(proc.path() / "fdinfo" / fd.path().filename());
        for (std::string line; std::getline(info, line);)
          if (const auto at = line.find_first_not_of(" \t", 10);
              line.rfind("tty-index:", 0) == 0 && at != std::string::npos && line.substr(at) == *ptyIndex)
            serves = true;
      }
    }
    // A process with the master end is the device's other side, not a rival for it, even if it
    // also has the slave open.
    if (!holds || serves) continue;
    out.push_back({std::stol(pid), programOf(std::stol(pid))});
  }
  // A program that holds the port by its lock file alone (or whose descriptors we may not see).
  const long locker = ZURS232::RS232::LockHolder(path);
  // 0 stands for no lock holder. A process already found by its descriptors is not listed twice.
  if (locker != 0 && locker != ::getpid() &&
      std::none_of(out.begin(), out.end(), [&](const Holder& h) { return h.pid == locker; }))
    out.push_back({locker, programOf(locker)});
  return out;
}

std::string holderList(const std::vector<Holder>& holders) {
  std::string who;
  for (const auto& h : holders) who += (who.empty() ? "" : ", ") + h.text();
  return who;
}

std::unique_ptr<SimulatedPort> serveSimulator(std::shared_ptr<zusim::Meter> meter) {
  try {
    return std::make_unique<PtyPort>(std::move(meter));
  } catch (const std::exception& e) {
    throw fail::failure(std::string("cannot start the simulated meter: ") + e.what(),
                        "--simulate needs a pseudo-terminal (/dev/ptmx)");
  }
}

}  // namespace zumeter
