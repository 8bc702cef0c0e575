#pragma once
// Capture of a serial session: every call the library makes on a serial device, with its time, one
// event a line in a text file (the format is in docs/capture-format.md). RecordingBackend wraps any
// backend and hands each call to a sink; CaptureFile is the sink that writes the file. Replay.h
// serves such a file back.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ZUDrvNet/platform/Clock.h"
#include "ZUDrvNet/ports/Capture.h"
#include "ZUDrvNet/ports/Transport.h"

namespace ZURS232 {

enum class CaptureKind { Open, Write, Read, Purge, Close };

struct CaptureEvent {
  CaptureKind kind = CaptureKind::Purge;
  std::int64_t atUs = 0;            // when the call began, since the capture started
  std::int64_t tookUs = 0;          // how long it ran
  IoResult result = IoResult::Ok;   // an open that failed is Error
  std::vector<std::uint8_t> bytes;  // written; read, when the read completed
  std::size_t count = 0;            // read: bytes asked for
  std::int64_t waitMs = 0;          // read: the wait time
  std::int32_t port = -1;           // open: the port number, -1 when not known
  std::int32_t baud = 0;            // open
  std::string path;                 // open: the device opened
};

inline constexpr std::string_view kCaptureHeader = "# zudrvnet capture 1";

// One line, without its line end.
std::string formatCaptureEvent(const CaptureEvent& e);
// Empty for a line that is not an event (comments, blank lines and malformed lines alike);
// `malformed` tells the last two apart.
std::optional<CaptureEvent> parseCaptureEvent(std::string_view line, bool* malformed = nullptr);
// "0A 00 00 F5"
std::string hexBytes(const std::vector<std::uint8_t>& bytes);

class CaptureSink {
 public:
  CaptureSink() : origin_(zudrv::platform::now()) {}
  virtual ~CaptureSink() = default;
  virtual void record(const CaptureEvent& e) = 0;
  // Times of events are counted from here.
  zudrv::platform::TimePoint origin() const { return origin_; }

 private:
  zudrv::platform::TimePoint origin_;
};

// Writes every event as a line and flushes it, so that a capture survives a crash of the host. A
// line that cannot be written is kept as the problem, and the lines after it are dropped: a capture
// with a hole in it would replay as something that never happened.
class CaptureFile final : public CaptureSink {
 public:
  // nullptr (and `error`, when given) when the file cannot be made or its first lines written.
  static std::shared_ptr<CaptureFile> create(const std::string& path, std::string* error = nullptr);
  explicit CaptureFile(std::unique_ptr<std::ostream> out);
  void record(const CaptureEvent& e) override;
  // Why a line could not be written; empty while each one was.
  std::optional<std::string> problem() const;

 private:
  void write(const std::string& lines);

  mutable std::mutex m_;
  std::unique_ptr<std::ostream> out_;
  std::optional<std::string> problem_;
};

class RecordingBackend final : public Transport {
 public:
  RecordingBackend(std::unique_ptr<Transport> inner, std::shared_ptr<CaptureSink> sink);
  IoResult write(std::span<const std::uint8_t> bytes) override;
  IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override;
  void purge() override;
  void close() override;
  void expect(std::size_t bytes) override { inner_->expect(bytes); }

 private:
  std::unique_ptr<Transport> inner_;
  std::shared_ptr<CaptureSink> sink_;
};

// Opens `path` through `inner` (through RS232::OpenDevice when empty), records the open (also one
// that fails) and wraps the device; nullptr when it cannot be opened.
std::unique_ptr<Transport> openRecorded(const SerialOpener& inner, const std::string& path, std::int32_t baud,
                                        std::int32_t port, const std::shared_ptr<CaptureSink>& sink);
std::unique_ptr<Transport> openRecorded(const std::string& path, std::int32_t baud, std::int32_t port,
                                        const std::shared_ptr<CaptureSink>& sink);

}  // namespace ZURS232
