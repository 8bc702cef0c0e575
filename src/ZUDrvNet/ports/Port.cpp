/*
 * Forwards each call to the one transport the port owns and turns results and exceptions into a
 * bool plus a stored reason. Derived classes open a device and hand it to Attach; until then, and
 * after Close, Write and Read fail with Error while the remaining transport calls do nothing.
 */
#include "ZUDrvNet/ports/Port.h"

#include <chrono>
#include <string>
#include <utility>

#include "ZUDrvNet/platform/Trace.h"

namespace ZURS232 {

const char* describe(IoResult r) {
  switch (r) {
    case IoResult::Ok:
      return "ok";
    case IoResult::Timeout:
      return "time-out";
    case IoResult::Error:
      return "error";
    case IoResult::Disconnected:
      return "disconnected";
    case IoResult::Busy:
      return "busy: another program holds it";
    case IoResult::NotADevice:
      return "not a serial device";
    case IoResult::Missing:
      return "no such device";
    case IoResult::AccessDenied:
      return "no permission";
  }
  return "?";
}

Port::~Port() = default;

void Port::traceIo(const char* what, const std::string& detail) const {
  if (zudrv::platform::traceEnabled()) zudrv::platform::trace(std::string(name_) + " " + what + ": " + detail, "port");
}

// Ok is set last, replacing the Error that the opening methods store before they try.
void Port::Attach(std::unique_ptr<Transport> transport) {
  Close();
  dev_ = std::move(transport);
  lastError_ = IoResult::Ok;
}

// Leaves lastError_ and the wait time alone, so the reason for a failure can still be read after
// closing.
void Port::Close() {
  if (!dev_) return;
  try {
    dev_->close();
  } catch (...) {  // a transport handed in from outside may throw anything; the port is closed anyway
    traceIo("close", "exception");
  }
  dev_.reset();
}

// A failed write does not close the port; Opened() stays true even after Disconnected.
bool Port::Write(std::span<const std::uint8_t> buffer) {
  if (!dev_) {
    lastError_ = IoResult::Error;
    return false;
  }
  try {
    lastError_ = dev_->write(buffer);
  } catch (...) {  // as in Close: the call fails instead
    lastError_ = IoResult::Error;
  }
  if (lastError_ != IoResult::Ok) traceIo("write", describe(lastError_));
  return lastError_ == IoResult::Ok;
}

bool Port::Read(std::span<std::uint8_t> buffer) {
  if (!dev_) {
    lastError_ = IoResult::Error;
    return false;
  }
  try {
    lastError_ = dev_->read(buffer, std::chrono::milliseconds{waitMs_});
  } catch (...) {  // as in Close
    lastError_ = IoResult::Error;
  }
  if (lastError_ != IoResult::Ok) traceIo("read", describe(lastError_));
  return lastError_ == IoResult::Ok;
}

// Does not touch lastError_, even when the transport throws.
void Port::PurgeComm() {
  if (!dev_) return;
  try {
    dev_->purge();
  } catch (...) {  // as in Close
    traceIo("purge", "exception");
  }
}

void Port::Expect(std::size_t bytes) {
  if (!dev_) return;
  try {
    dev_->expect(bytes);
  } catch (...) {  // only a hint: nothing is lost without it
  }
}

// Zero is allowed; a negative value is refused and the earlier wait time stays in force.
bool Port::SetWaitTime(std::int32_t mSec) {
  if (mSec < 0) return false;
  waitMs_ = mSec;
  return true;
}

}  // namespace ZURS232
