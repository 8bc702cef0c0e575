#pragma once
// Serial port of the meter link: raw 8N1, no flow control.

#include <cstdint>
#include <memory>
#include <string>

#include "ZUDrvNet/ports/Port.h"

namespace ZURS232 {

class RS232 : public Port {
 public:
  RS232();
  ~RS232() override;

  // Opens the device that `port` maps to (SetDevicePath); closes any device opened before.
  // LastError() tells why it did not open: busy, not a serial device, missing, no permission.
  bool Open(std::int32_t port, std::int32_t baud);
  // Opens the device `path` itself, as Open does the device a port number maps to (no opener).
  bool OpenPath(const std::string& path, std::int32_t baud);

  // Which device a port number opens. An empty path restores the default mapping.
  static void SetDevicePath(std::int32_t port, std::string path);
  static std::string DevicePath(std::int32_t port);
  // Port `port` opens through `opener` (a host's own transport, the in-process simulator, a
  // capture wrapped around what the port opened before) instead of through its device path; the
  // opener is handed the device path in force. An empty opener restores the path.
  static void SetTransport(std::int32_t port, SerialOpener opener);
  // The opener in force for `port`; empty while the port opens its device path.
  static SerialOpener TransportOf(std::int32_t port);
  // Opens `path` as a port would without an opener of its own; nullptr when it cannot. Lets a
  // transport that wraps another (a capture, a tap) open the device it wraps.
  static std::unique_ptr<Transport> OpenDevice(const std::string& path, std::int32_t baud);
  // Opens `path` as Open would and lets go at once: tells a busy device, a path that is no serial
  // device, a missing one and one without permission apart before a search hides which it was.
  static IoResult Probe(const std::string& path, std::int32_t baud);

  // The process that holds `path` by its UUCP lock file (/run/lock/LCK..ttyUSB0, as minicom and
  // picocom write them), 0 when none or on Windows; a lock whose process is gone is removed.
  static long LockHolder(const std::string& path);
  // Where the lock files are: an empty folder name restores /run/lock (or /var/lock).
  static void SetLockDirectory(std::string dir);

  // A device path on a network server (tcp://HOST:PORT, rfc2217://HOST:PORT): nothing on this
  // machine to check, and no program here can hold it.
  static bool IsNetworkPath(const std::string& path);
  // False for a path of a scheme that can name nothing (tcp://host without a port, a port beyond
  // 65535); true for every other path, device nodes included.
  static bool WellFormedPath(const std::string& path);

  // Set while the ports' traffic is one ordered stream (a capture being recorded or replayed): a
  // search then probes one port after the other, as the stream has it.
  static void SetOrderedSearch(bool on);
  static bool OrderedSearch();

  static constexpr std::int32_t kPortCount = ZURS232::kPortCount;

 private:
  // Opens `path`, through the opener set for `port` when there is one (port -1: none).
  bool OpenWith(const std::string& path, std::int32_t baud, std::int32_t port);
};

}  // namespace ZURS232
