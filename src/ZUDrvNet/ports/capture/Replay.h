#pragma once
// Replay of a captured serial session (Recording.h): the library's calls are matched in order
// against the recorded events and answered with what the device answered then, each taking the
// time it took then (on the platform clock, so virtual time in tests). The first call that differs
// from the recording (a different write above all) is kept as the report; from then on the device
// is silent, so the library winds down the way it does with a meter that stopped answering.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZUDrvNet/ports/capture/Recording.h"

namespace ZURS232 {

class ReplaySession : public std::enable_shared_from_this<ReplaySession> {
 public:
  struct Entry {
    CaptureEvent event;
    int line = 0;      // in the file, from 1
    std::string text;  // the line as written
  };

  // Empty, with `error` set, when the file cannot be read or holds a line that is not an event.
  static std::shared_ptr<ReplaySession> load(const std::string& file, std::string* error = nullptr);
  static std::shared_ptr<ReplaySession> parse(const std::string& text, std::string* error = nullptr);
  explicit ReplaySession(std::vector<Entry> entries);

  // The device the library opens; nullptr when the recorded open failed or the open differs.
  std::unique_ptr<Transport> open(const std::string& path, std::int32_t baud);

  // The first call that differed from the recording, as a sentence with the line it concerns.
  std::optional<std::string> difference() const;
  // Every recorded event was served.
  bool complete() const;
  std::size_t served() const;
  std::size_t size() const { return entries_.size(); }
  // The difference, or that the library stopped before the end of the recording; empty when the
  // library did exactly what the recording holds.
  std::optional<std::string> report() const;

  // The device's calls, used by the backends that open() hands out.
  IoResult write(std::span<const std::uint8_t> bytes);
  IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait);
  void purge();
  void close();

 private:
  // The next entry if it is of `kind` and `same` accepts it; otherwise the difference is noted
  // (with `did`, what the library did) and nullptr returned.
  template <typename Same>
  const Entry* next(CaptureKind kind, const std::string& did, Same same);
  void diverge(const std::string& did);
  void pace(std::int64_t us);

  mutable std::mutex m_;
  std::vector<Entry> entries_;
  std::size_t cursor_ = 0;
  std::optional<std::string> difference_;
  std::int64_t debtUs_ = 0;  // recorded time not yet slept (sleeps are whole milliseconds)
};

// A device path that names a capture to serve: "replay:<file>".
inline constexpr std::string_view kReplayScheme = "replay:";
// Opens such a path (the port's scheme table, Schemes.h, calls it); nullptr when the file is unusable.
std::unique_ptr<Transport> openReplayPath(const std::string& path, std::int32_t baud);

// The session of `file` once it has been opened or enabled; nullptr before.
std::shared_ptr<ReplaySession> ReplaySessionFor(const std::string& file);

}  // namespace ZURS232
