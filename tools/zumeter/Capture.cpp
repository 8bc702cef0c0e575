/*
 * Writes capture events to a text file as they come and remembers the first write that failed.
 * Recording itself does not report the failure; the command learns of it by calling check(), which
 * throws.
 */
#include "Capture.h"

#include <cerrno>
#include <cstring>

#include "Exit.h"
#include "ZUDrvNet/ports/RS232.h"

namespace zumeter {

CaptureWriter::CaptureWriter(std::string path) : path_(std::move(path)) {
  // Cleared first, so that an error left by an earlier call is not given as the reason.
  errno = 0;
  out_.open(path_, std::ios::out | std::ios::trunc);
  if (!out_) {
    const int err = errno;
    throw fail::failure(
        "cannot write the capture file " + path_ + (err != 0 ? ": " + std::string(std::strerror(err)) : ""),
        "check the path and its permissions");
  }
  write(std::string(ZURS232::kCaptureHeader) + "\n# time_ms took_ms event result details");
  check();
}

void CaptureWriter::write(const std::string& line) {
  std::lock_guard lock(m_);
  // After a failure later lines are dropped, which keeps the first reason.
  if (problem_) return;
  errno = 0;
  out_ << line << "\n";
  // Flushed line by line, so that a capture survives a crash of the host.
  out_.flush();
  if (!out_) {
    const int err = errno;
    problem_ = err != 0 ? std::strerror(err) : "the write failed";
  }
}

void CaptureWriter::record(const ZURS232::CaptureEvent& e) { write(ZURS232::formatCaptureEvent(e)); }

void CaptureWriter::check() const {
  std::lock_guard lock(m_);
  if (problem_)
    throw fail::failure("cannot write the capture file " + path_ + ": " + *problem_,
                        "free some space or record elsewhere");
}

void CaptureWriter::recordEveryPort(const std::shared_ptr<CaptureWriter>& writer) {
  for (std::int32_t p = 0; p < ZURS232::kPortCount; ++p) {
    // Each new opener holds the one it replaces and shares ownership of the writer, so the writer
    // lives as long as the openers do.
    ZURS232::RS232::SetTransport(
        p, [p, writer, inner = ZURS232::RS232::TransportOf(p)](const std::string& path, std::int32_t baud) {
          return ZURS232::openRecorded(inner, path, baud, p, writer);
        });
  }
}

}  // namespace zumeter
