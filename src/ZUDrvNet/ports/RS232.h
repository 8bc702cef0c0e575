#pragma once
// Serial port of the meter link: raw 8N1, no flow control.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "ZUDrvNet/ports/SerialBackend.h"

namespace ZURS232 {

class RS232 {
 public:
  RS232();
  ~RS232();
  RS232(const RS232&) = delete;
  RS232& operator=(const RS232&) = delete;

  // Opens the device that `port` maps to (SetDevicePath); closes any device opened before.
  bool Open(std::int32_t port, std::int32_t baud);
  void Close();
  bool Write(std::span<const std::uint8_t> buffer);
  // True only when buffer.size() bytes arrived within the wait time.
  bool Read(std::span<std::uint8_t> buffer);
  bool Opened() const;
  void PurgeComm();
  bool SetWaitTime(std::int32_t mSec);
  std::int32_t getTimeout() const;

  // What the last failed Read or Write ran into.
  IoResult LastError() const { return lastError_; }

  // Which device a port number opens. An empty path restores the default mapping.
  static void SetDevicePath(std::int32_t port, std::string path);
  static std::string DevicePath(std::int32_t port);
  // Device paths that begin with `prefix` are opened by `opener` instead of the system serial port
  // (the simulator's in-process loopback registers itself this way). An empty opener unregisters.
  static void RegisterOpener(std::string prefix, SerialOpener opener);
  // Opens `path` as Open would (registered openers first); nullptr when it cannot. Lets a backend
  // that wraps another (recording, say) open the device it wraps.
  static std::unique_ptr<SerialBackend> OpenDevice(const std::string& path, std::int32_t baud);
  // Opens `path` as Open would and lets go at once: tells a busy device, a path that is no serial
  // device, a missing one and one without permission apart before a search hides which it was.
  static IoResult Probe(const std::string& path, std::int32_t baud);

  static constexpr std::int32_t kInitialWaitTimeMs = ZURS232::kInitialWaitTimeMs;

 private:
  std::unique_ptr<SerialBackend> dev_;
  std::int32_t waitMs_ = kInitialWaitTimeMs;
  IoResult lastError_ = IoResult::Ok;
};

}  // namespace ZURS232
