#pragma once
// Bytes that crossed the line, counted by a recording wrapper around a port.

#include <atomic>
#include <cstdint>

#include "ZUDrvNet/ports/capture/Recording.h"

namespace zubench {

struct ByteCount final : ZURS232::CaptureSink {
  std::atomic<std::uint64_t> bytes{0};
  void record(const ZURS232::CaptureEvent& e) override {
    if ((e.kind == ZURS232::CaptureKind::Write || e.kind == ZURS232::CaptureKind::Read) &&
        e.result == ZURS232::IoResult::Ok)
      bytes += e.bytes.size();
  }
};

}  // namespace zubench
