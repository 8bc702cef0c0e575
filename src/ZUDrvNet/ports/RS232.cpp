#include "ZUDrvNet/ports/RS232.h"

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/Schemes.h"
#include "ZUDrvNet/ports/SerialDevice.h"
#include "ZUDrvNet/ports/SerialNative.h"

namespace ZURS232 {

namespace {

void traceFailure(const char* what, const std::string& detail) {
  if (zudrv::platform::traceEnabled()) zudrv::platform::trace(std::string("RS232 ") + what + ": " + detail, "port");
}

// Both arrays are indexed by port number. An empty override means the default device path, an
// empty opener means opening by path.
struct Registry {
  std::mutex mutex;
  std::array<std::string, kPortCount> overrides;
  std::array<SerialOpener, kPortCount> transports;
};

Registry& registry() {
  static Registry r;
  return r;
}

// What stopped the innermost open of this thread: a transport that wraps another (a capture, a
// tap) opens the real device through openDevice again, and its reason is the outer open's too.
thread_local IoResult tl_openWhy = IoResult::Error;

std::unique_ptr<Transport> openDevice(const std::string& path, std::int32_t baud, IoResult& why) {
  if (const PathScheme* scheme = SchemeOf(path)) {
    auto dev = scheme->open(path, baud);
    // A scheme's open gives no reason, so its failure is reported as plain Error.
    why = tl_openWhy = dev ? IoResult::Ok : IoResult::Error;
    return dev;
  }
  auto dev = native::openSerialDevice(path, baud, why);
  tl_openWhy = why;
  return dev;
}

}  // namespace

RS232::RS232() : Port("RS232") {}

RS232::~RS232() { Close(); }

bool RS232::Open(std::int32_t port, std::int32_t baud) { return OpenWith(DevicePath(port), baud, port); }

bool RS232::OpenPath(const std::string& path, std::int32_t baud) { return OpenWith(path, baud, -1); }

// Every early return and exception leaves the port closed with lastError_ at Error, unless
// openDevice gave a more exact reason.
bool RS232::OpenWith(const std::string& path, std::int32_t baud, std::int32_t port) {
  Close();
  lastError_ = IoResult::Error;
  if (baud <= 0) return false;
  try {
    if (path.empty()) return false;
    IoResult why = IoResult::Error;
    std::unique_ptr<Transport> dev;
    // OpenPath passes port -1, which skips the registry and gives an empty opener.
    if (const SerialOpener opener = port >= 0 ? TransportOf(port) : SerialOpener{}) {
      // Cleared first, so that an opener failing without reaching openDevice does not report the
      // reason of an earlier open on this thread.
      tl_openWhy = IoResult::Error;
      dev = opener(path, baud);
      // Seen only if the opener called openDevice on this same thread.
      why = dev ? IoResult::Ok : tl_openWhy;
    } else {
      dev = openDevice(path, baud, why);
    }
    if (!dev) {
      lastError_ = why;
      return false;
    }
    Attach(std::move(dev));
    return true;
  } catch (const std::exception& e) {
    traceIo("open", e.what());
  } catch (...) {  // an opener handed in from outside may throw anything: the port stays closed
    traceIo("open", "unknown exception");
  }
  return false;
}

void RS232::SetDevicePath(std::int32_t port, std::string path) {
  if (port < 0 || port >= kPortCount) return;
  // The system would open the path cut short at the NUL: some other device than the one named.
  if (path.find('\0') != std::string::npos) {
    traceFailure("device path",
                 "refused a path with a NUL byte for port " + std::to_string(port) + "; the mapping stays");
    return;
  }
  try {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.overrides[static_cast<std::size_t>(port)] = std::move(path);
  } catch (const std::exception&) {  // the lock (std::system_error) or the copy (std::bad_alloc)
    traceFailure("device path", "lock failed");
  }
}

// An empty result, from a bad port number or an exception, makes OpenWith refuse to open.
std::string RS232::DevicePath(std::int32_t port) {
  if (port < 0 || port >= kPortCount) return {};
  try {
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      const auto& path = r.overrides[static_cast<std::size_t>(port)];
      // The returned string is copied while the lock is still held.
      if (!path.empty()) return path;
    }
    return native::defaultDevicePath(port);
  } catch (const std::exception&) {  // the lock or the copy
    return {};
  }
}

namespace {
std::atomic<bool> g_orderedSearch{false};
}  // namespace

void RS232::SetOrderedSearch(bool on) { g_orderedSearch = on; }
bool RS232::OrderedSearch() { return g_orderedSearch; }

// Replaces any earlier opener; to wrap it, fetch it with TransportOf first, as EnableRecording
// does.
void RS232::SetTransport(std::int32_t port, SerialOpener opener) {
  if (port < 0 || port >= kPortCount) return;
  try {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.transports[static_cast<std::size_t>(port)] = std::move(opener);
  } catch (const std::exception&) {  // the lock or the copy
    traceFailure("transport", "lock failed");
  }
}

// Returns a copy so that the opener runs outside the lock; it may itself call functions that take
// the registry mutex, which is not recursive.
SerialOpener RS232::TransportOf(std::int32_t port) {
  if (port < 0 || port >= kPortCount) return {};
  try {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.transports[static_cast<std::size_t>(port)];
  } catch (const std::exception&) {  // the lock or the copy
    return {};
  }
}

std::unique_ptr<Transport> RS232::OpenDevice(const std::string& path, std::int32_t baud) {
  try {
    IoResult why = IoResult::Error;
    return openDevice(path, baud, why);
  } catch (...) {
    traceFailure("open", path + ": exception");
    return nullptr;
  }
}

long RS232::LockHolder(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return 0;
#else
  return SchemeOf(path) != nullptr ? 0 : native::lockHolder(path);
#endif
}

void RS232::SetLockDirectory(std::string dir) {
#ifdef _WIN32
  (void)dir;
#else
  native::setLockDirectory(std::move(dir));
#endif
}

bool RS232::IsNetworkPath(const std::string& path) {
  const PathScheme* scheme = SchemeOf(path);
  return scheme != nullptr && scheme->network;
}

// A path without a scheme, or of a scheme without a check, passes.
bool RS232::WellFormedPath(const std::string& path) {
  const PathScheme* scheme = SchemeOf(path);
  return scheme == nullptr || scheme->wellFormed == nullptr || scheme->wellFormed(path);
}

// Returns Ok when the device opened, although it is closed again by then. An exception from
// opening or closing gives Error.
IoResult RS232::Probe(const std::string& path, std::int32_t baud) {
  IoResult why = IoResult::Error;
  try {
    if (auto dev = openDevice(path, baud, why)) dev->close();
  } catch (...) {
    traceFailure("open", path + ": exception");
    return IoResult::Error;
  }
  return why;
}

}  // namespace ZURS232
