// The serial device on POSIX: opened exclusively (ExclusiveTty), read and written on the descriptor
// itself (TtyReader), with the reply or train an exchange announces read in the same go.

#include "ZUDrvNet/ports/SerialDevice.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/SerialNative.h"

namespace ZURS232::native {

namespace {

using std::chrono::milliseconds;

void traceFailure(const char* what, const std::string& detail) {
  if (zudrv::platform::traceEnabled()) zudrv::platform::trace(std::string("RS232 ") + what + ": " + detail, "port");
}

// More read-ahead than the longest train (33 packets) would only delay a reply that never comes.
constexpr std::size_t kMaxReadAhead = 256;

class PosixSerial final : public Transport {
 public:
  IoResult open(const std::string& path, std::int32_t baud) {
    std::error_code ec;
    std::string detail;
    if (const IoResult r = tty_.open(path, baud, detail); r != IoResult::Ok) {
      traceFailure("open", path + ": " + describe(r) + " (" + detail + ")");
      return r;
    }
    ec = reader_.attach(tty_.fd(), baud);
    if (ec) {
      traceFailure("open", path + ": " + ec.message());
      tty_.release();
      return IoResult::Error;
    }
    return IoResult::Ok;
  }

  IoResult write(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return gone_ ? IoResult::Disconnected : IoResult::Ok;
    reader_.breakStream();
    // Bound a write the device never drains: ten times the line time plus a second.
    const auto lineMs = static_cast<long long>(bytes.size()) * 10 * 1000 / std::max(baud_, 1);
    const milliseconds bound{lineMs * 10 + 1000};
    if (gone_ || tty_.fd() < 0) return IoResult::Disconnected;
    std::error_code ec;
    const auto sent = reader_.write(bytes, std::chrono::steady_clock::now() + bound, ec);
    if (!ec) return sent == bytes.size() ? IoResult::Ok : IoResult::Timeout;
    if (native::meansDeviceGone(ec)) gone_ = true;
    traceFailure("i/o", ec.message());
    return gone_ ? IoResult::Disconnected : IoResult::Error;
  }

  IoResult read(std::span<std::uint8_t> buffer, milliseconds wait) override {
    if (gone_) return IoResult::Disconnected;
    // Bytes kept from a read that timed out come first, so that a slow reply is not torn. They are
    // taken from the front by moving keptFrom_, not by erasing: a train's packets are read from
    // here one by one.
    const std::size_t fromKept = std::min(kept_.size() - keptFrom_, buffer.size());
    std::copy_n(kept_.begin() + static_cast<std::ptrdiff_t>(keptFrom_), fromKept, buffer.begin());
    keptFrom_ += fromKept;
    if (keptFrom_ == kept_.size()) clearKept();
    const auto rest = buffer.subspan(fromKept);
    std::size_t got = 0;
    const IoResult r = rest.empty() ? IoResult::Ok : readNative(rest, wait, got);
    if (r != IoResult::Ok && !gone_) {
      // kept_ is empty here: the buffer took all it held before reading on.
      kept_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(fromKept + got));
    }
    return r;
  }

  void expect(std::size_t bytes) override { expected_ = std::min(bytes, kMaxReadAhead); }

  void purge() override {
    clearKept();
    expected_ = 0;
    reader_.breakStream();
    if (tty_.fd() >= 0) native::flushInput(tty_.fd());
  }

  void close() override {
    tty_.release();
    clearKept();
  }

  void setBaud(std::int32_t baud) { baud_ = baud; }

 private:
  // Reads on the descriptor itself: Asio's reactor would wake this thread for every byte of a
  // paced reply (see TtyReader), and needs several system calls for what one write does.
  IoResult readNative(std::span<std::uint8_t> buffer, milliseconds wait, std::size_t& got) {
    if (tty_.fd() < 0) return IoResult::Disconnected;
    std::error_code ec;
    const auto deadline = std::chrono::steady_clock::now() + std::max(wait, milliseconds{0});
    // What was announced to follow is read in the same go; the surplus waits in kept_ for the reads
    // that ask for it.
    ahead_.resize(buffer.size() + std::exchange(expected_, 0));
    const std::size_t n = reader_.read(ahead_, buffer.size(), deadline, ec);
    got = std::min(n, buffer.size());
    std::copy_n(ahead_.begin(), got, buffer.begin());
    if (n > got)
      kept_.insert(kept_.end(), ahead_.begin() + static_cast<std::ptrdiff_t>(got),
                   ahead_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!ec) return got == buffer.size() ? IoResult::Ok : IoResult::Timeout;
    if (native::meansDeviceGone(ec)) gone_ = true;
    traceFailure("i/o", ec.message());
    return gone_ ? IoResult::Disconnected : IoResult::Error;
  }

  void clearKept() {
    kept_.clear();
    keptFrom_ = 0;
  }

  native::ExclusiveTty tty_;
  native::TtyReader reader_;
  std::vector<std::uint8_t> kept_;
  std::size_t keptFrom_ = 0;         // what of kept_ was read already
  std::vector<std::uint8_t> ahead_;  // scratch of readNative, kept to spare an allocation per read
  std::size_t expected_ = 0;
  std::int32_t baud_ = 9600;
  bool gone_ = false;
};

}  // namespace

std::unique_ptr<Transport> openSerialDevice(const std::string& path, std::int32_t baud, IoResult& why) {
  auto dev = std::make_unique<PosixSerial>();
  dev->setBaud(baud);
  why = dev->open(path, baud);
  if (why != IoResult::Ok) return nullptr;
  return dev;
}

}  // namespace ZURS232::native
