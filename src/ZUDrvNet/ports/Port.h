#pragma once
// What the serial port and the USB-HID link have in common: one transport, the wait time for reads
// and what the last call ran into. RS232 and HID differ only in how they open.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ZUDrvNet/ports/Transport.h"

namespace ZURS232 {

class Port {
 public:
  virtual ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Releases the transport; Opened() is false afterwards.
  void Close();
  bool Write(std::span<const std::uint8_t> buffer);
  // True only when buffer.size() bytes arrived within the wait time.
  bool Read(std::span<std::uint8_t> buffer);
  bool Opened() const { return dev_ != nullptr; }
  void PurgeComm();
  bool SetWaitTime(std::int32_t mSec);
  std::int32_t getTimeout() const { return waitMs_; }
  // The next Read is followed at once by reads of `bytes` more (Transport::expect).
  void Expect(std::size_t bytes);

  // What the last open, read or write ran into.
  IoResult LastError() const { return lastError_; }

  static constexpr std::int32_t kInitialWaitTimeMs = ZURS232::kInitialWaitTimeMs;

 protected:
  explicit Port(const char* name) : name_(name) {}
  // Takes over a transport that is open, closing any earlier one first.
  void Attach(std::unique_ptr<Transport> transport);
  void traceIo(const char* what, const std::string& detail) const;

  IoResult lastError_ = IoResult::Ok;

 private:
  const char* name_;  // "RS232" or "HID", for trace lines
  std::unique_ptr<Transport> dev_;
  std::int32_t waitMs_ = kInitialWaitTimeMs;
};

}  // namespace ZURS232
