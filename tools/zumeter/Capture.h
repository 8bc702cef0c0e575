#pragma once
// --record: the capture file, written as the library's calls come. A capture that cannot be
// written (a full disk, /dev/full) is a failure of the command, as an unwritable stdout is.

#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "ZUDrvNet/ports/capture/Recording.h"

namespace zumeter {

class CaptureWriter final : public ZURS232::CaptureSink {
 public:
  // Throws ToolError(Failure) when the file cannot be made or its first lines written.
  explicit CaptureWriter(std::string path);
  void record(const ZURS232::CaptureEvent& e) override;
  // Throws ToolError(Failure) when a line could not be written.
  void check() const;
  // Wraps every serial port's opener, as it is now, in one that records into `writer`.
  static void recordEveryPort(const std::shared_ptr<CaptureWriter>& writer);

 private:
  void write(const std::string& line);

  std::string path_;
  mutable std::mutex m_;
  std::ofstream out_;
  std::optional<std::string> problem_;  // why the file could not be written, once it could not
};

}  // namespace zumeter
