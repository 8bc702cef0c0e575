/*
 * Records port traffic as text lines, one per event, and parses such lines back. EnableRecording
 * puts a wrapping opener on every port; each open through it yields a RecordingBackend that
 * forwards calls to the real transport, times them and hands the events to the shared capture
 * file. DisableRecording puts the earlier openers back, while devices already open go on recording
 * into the file they hold. The recorder's state and the file each have their own mutex, and the
 * file remembers its first write failure for RecordingProblem to report.
 */
#include "ZUDrvNet/ports/capture/Recording.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "ZUDrvNet/platform/FilePath.h"
#include "ZUDrvNet/ports/RS232.h"

namespace ZURS232 {

namespace {

using Clock = std::chrono::steady_clock;

// Event and result words of the format, in one place.
constexpr std::array<std::pair<CaptureKind, std::string_view>, 5> kKinds{{
    {CaptureKind::Open, "open"},
    {CaptureKind::Write, "write"},
    {CaptureKind::Read, "read"},
    {CaptureKind::Purge, "purge"},
    {CaptureKind::Close, "close"},
}};
// Used for writing and parsing alike, so a new result needs a row here: one without a row is
// written as "?", which parseResult refuses.
constexpr std::array<std::pair<IoResult, std::string_view>, 4> kResults{{
    {IoResult::Ok, "ok"},
    {IoResult::Timeout, "timeout"},
    {IoResult::Error, "error"},
    {IoResult::Disconnected, "disconnected"},
}};
constexpr std::string_view kOpenFailed = "failed";

std::string_view kindWord(CaptureKind k) {
  for (const auto& [kind, word] : kKinds)
    if (kind == k) return word;
  return "?";
}

std::string_view resultWord(IoResult r) {
  for (const auto& [result, word] : kResults)
    if (result == r) return word;
  return "?";
}

// Milliseconds with three decimals: "12.345".
std::string millis(std::int64_t us) {
  // A negative duration is written as zero. The fraction is padded to three digits: 12345 us gives
  // "12.345" and 7 us gives "0.007".
  if (us < 0) us = 0;
  std::string frac = std::to_string(us % 1000);
  return std::to_string(us / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

std::int64_t sinceUs(zudrv::platform::TimePoint from, zudrv::platform::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// Splits off the next space-separated word.
std::string_view nextWord(std::string_view& rest) {
  const auto start = rest.find_first_not_of(' ');
  // Only spaces were left; emptying rest lets callers test it for the end of the line.
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find(' ');
  const auto word = rest.substr(0, end);
  // The space after the word stays in rest: "read ok 3" gives "read" and leaves " ok 3". The next
  // call skips it.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return word;
}

// The whole word must be a number in range, so "12x" fails, though out may already hold 12 by
// then. Use out only after true.
template <typename T>
bool number(std::string_view word, T& out) {
  if (word.empty()) return false;
  const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && p == word.data() + word.size();
}

// Takes whole milliseconds or exactly three decimals: "12.345" gives 12345 us, "12" gives 12000,
// and "12.3" is refused.
bool parseMillis(std::string_view word, std::int64_t& us) {
  const auto dot = word.find('.');
  std::int64_t whole = 0;
  std::int64_t frac = 0;
  if (!number(word.substr(0, dot), whole) || whole < 0) return false;
  if (dot != std::string_view::npos) {
    const auto f = word.substr(dot + 1);
    // The sign needs its own check, since "-12" is three characters long and a valid number.
    if (f.size() != 3 || !number(f, frac) || frac < 0) return false;
  }
  // Keeps whole * 1000 + frac within 64 bits.
  if (whole > INT64_MAX / 1000 - 1) return false;
  us = whole * 1000 + frac;
  return true;
}

// Each word must be exactly two hex digits. No words at all is valid and adds nothing; on failure
// out keeps the bytes parsed so far.
bool parseHex(std::string_view rest, std::vector<std::uint8_t>& out) {
  for (auto w = nextWord(rest); !w.empty(); w = nextWord(rest)) {
    unsigned v = 0;
    if (w.size() != 2) return false;
    const auto [p, ec] = std::from_chars(w.data(), w.data() + 2, v, 16);
    if (ec != std::errc() || p != w.data() + 2) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

bool parseResult(std::string_view word, IoResult& r) {
  for (const auto& [result, w] : kResults)
    if (w == word) {
      r = result;
      return true;
    }
  return false;
}

}  // namespace

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (const auto b : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 0x0F];
  }
  return s;
}

// Builds the line parseCaptureEvent reads, without a newline. A write of 01 FF that starts at
// 12345 us and takes 250 us becomes "12.345 0.250 write ok 01 FF".
std::string formatCaptureEvent(const CaptureEvent& e) {
  std::string s = millis(e.atUs) + " " + millis(e.tookUs) + " " + std::string(kindWord(e.kind));
  switch (e.kind) {
    case CaptureKind::Open:
      s += e.result == IoResult::Ok ? " ok " : " " + std::string(kOpenFailed) + " ";
      // The path comes last because it may contain spaces; a negative port is written as "-".
      s += (e.port >= 0 ? std::to_string(e.port) : "-") + " " + std::to_string(e.baud) + " " + e.path;
      break;
    case CaptureKind::Write:
      s += " " + std::string(resultWord(e.result)) + " " + hexBytes(e.bytes);
      break;
    case CaptureKind::Read:
      s += " " + std::string(resultWord(e.result)) + " " + std::to_string(e.count) + " " + std::to_string(e.waitMs);
      // A failed read writes no bytes, as the parser requires.
      if (e.result == IoResult::Ok) s += " " + hexBytes(e.bytes);
      break;
    case CaptureKind::Purge:
    case CaptureKind::Close:
      break;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// An empty result has two meanings, told apart by malformed: false for a blank or # line, which
// can be skipped, true for a line that breaks the format.
std::optional<CaptureEvent> parseCaptureEvent(std::string_view line, bool* malformed) {
  if (malformed) *malformed = false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  std::string_view rest = line;
  const auto first = nextWord(rest);
  if (first.empty() || first.front() == '#') return std::nullopt;
  // Set ahead of the checks so that every early return below reports a bad line; cleared again
  // once all of them have passed.
  if (malformed) *malformed = true;
  CaptureEvent e;
  if (!parseMillis(first, e.atUs) || !parseMillis(nextWord(rest), e.tookUs)) return std::nullopt;
  const auto kind = nextWord(rest);
  bool known = false;
  for (const auto& [k, w] : kKinds)
    if (w == kind) {
      e.kind = k;
      known = true;
    }
  if (!known) return std::nullopt;
  switch (e.kind) {
    case CaptureKind::Open: {
      const auto r = nextWord(rest);
      if (r == "ok") {
        e.result = IoResult::Ok;
      } else if (r == kOpenFailed) {
        // The format keeps no reason for a failed open, so any of them reads back as Error.
        e.result = IoResult::Error;
      } else {
        return std::nullopt;
      }
      const auto port = nextWord(rest);
      // "-" leaves e.port at its default.
      if (port != "-" && (!number(port, e.port) || e.port < 0)) return std::nullopt;
      if (!number(nextWord(rest), e.baud)) return std::nullopt;
      const auto start = rest.find_first_not_of(' ');
      // Takes the rest of the line unsplit, which keeps spaces inside the path.
      e.path = start == std::string_view::npos ? std::string() : std::string(rest.substr(start));
      break;
    }
    case CaptureKind::Write:
      if (!parseResult(nextWord(rest), e.result) || !parseHex(rest, e.bytes)) return std::nullopt;
      break;
    case CaptureKind::Read:
      if (!parseResult(nextWord(rest), e.result) || !number(nextWord(rest), e.count) ||
          !number(nextWord(rest), e.waitMs))
        return std::nullopt;
      if (!parseHex(rest, e.bytes)) return std::nullopt;
      // A completed read carries exactly the bytes asked for; a failed one carries none.
      if (e.bytes.size() != (e.result == IoResult::Ok ? e.count : 0)) return std::nullopt;
      break;
    case CaptureKind::Purge:
    case CaptureKind::Close:
      // These events carry no details, so extra words make the line malformed.
      if (!rest.empty()) return std::nullopt;
      break;
  }
  if (malformed) *malformed = false;
  return e;
}

// Empties an existing file at that path. On failure it returns nullptr and, if error is given,
// stores the reason there.
std::shared_ptr<CaptureFile> CaptureFile::create(const std::string& path, std::string* error) {
  auto because = [&](std::string why) {
    if (error) *error = std::move(why);
    return nullptr;
  };
  // Streams need not set errno, so it is cleared to keep a stale value from being reported as the
  // reason.
  errno = 0;
  auto out = std::make_unique<std::ofstream>(zudrv::platform::filePath(path), std::ios::out | std::ios::trunc);
  if (!*out) return because(errno != 0 ? std::strerror(errno) : "it cannot be made");
  auto file = std::make_shared<CaptureFile>(std::move(out));
  // The constructor has already written and flushed the header, so a file that opens but cannot be
  // written is caught here, before any port is wrapped.
  if (auto problem = file->problem()) return because(std::move(*problem));
  return file;
}

CaptureFile::CaptureFile(std::unique_ptr<std::ostream> out) : out_(std::move(out)) {
  write(std::string(kCaptureHeader) + "\n# time_ms took_ms event result details\n");
}

void CaptureFile::record(const CaptureEvent& e) { write(formatCaptureEvent(e) + "\n"); }

// The lock keeps lines from several ports whole. After the first failure all further lines are
// dropped, so the file has no gap in its middle and the first reason is kept. Flushing each time
// hands finished events to the system even if the process dies later.
void CaptureFile::write(const std::string& lines) {
  std::lock_guard lock(m_);
  if (problem_) return;
  errno = 0;
  *out_ << lines;
  out_->flush();
  if (!*out_) problem_ = errno != 0 ? std::strerror(errno) : "the write failed";
}

std::optional<std::string> CaptureFile::problem() const {
  std::lock_guard lock(m_);
  return problem_;
}

// Both pointers must be non-null; every call uses them unchecked.
RecordingBackend::RecordingBackend(std::unique_ptr<Transport> inner, std::shared_ptr<CaptureSink> sink)
    : inner_(std::move(inner)), sink_(std::move(sink)) {}

namespace {
CaptureEvent eventOf(CaptureKind kind) {
  CaptureEvent e;
  e.kind = kind;
  return e;
}

// Runs one call of the device on the platform clock (virtual in tests), stamps the event with
// its start and duration, lets `fill` add the outcome and hands it to the sink.
template <typename Call, typename Fill>
auto timed(CaptureSink& sink, CaptureEvent e, Call call, Fill fill) {
  const auto begin = zudrv::platform::now();
  // If the call throws, the exception passes through and no event is recorded.
  auto r = call();
  const auto end = zudrv::platform::now();
  e.atUs = sinceUs(sink.origin(), begin);
  e.tookUs = sinceUs(begin, end);
  fill(e, r);
  // Recorded after the call, so the time spent writing the file is not in tookUs, and lines follow
  // the order in which calls finished, not started.
  sink.record(e);
  return r;
}

// Takes an int because timed must store a result: purge and close return a dummy 0 from their
// lambdas.
constexpr auto kNoOutcome = [](CaptureEvent&, int) {};
}  // namespace

IoResult RecordingBackend::write(std::span<const std::uint8_t> bytes) {
  auto e = eventOf(CaptureKind::Write);
  e.bytes.assign(bytes.begin(), bytes.end());
  return timed(
      *sink_, std::move(e), [&] { return inner_->write(bytes); }, [](CaptureEvent& ev, IoResult r) { ev.result = r; });
}

IoResult RecordingBackend::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
  auto e = eventOf(CaptureKind::Read);
  e.count = buffer.size();
  e.waitMs = wait.count();
  return timed(
      *sink_, std::move(e), [&] { return inner_->read(buffer, wait); },
      [&](CaptureEvent& ev, IoResult r) {
        ev.result = r;
        // Copied only when the buffer was filled completely; after a failure its contents mean
        // nothing, and the event keeps just the requested count.
        if (r == IoResult::Ok) ev.bytes.assign(buffer.begin(), buffer.end());
      });
}

void RecordingBackend::purge() {
  timed(
      *sink_, eventOf(CaptureKind::Purge),
      [&] {
        inner_->purge();
        return 0;
      },
      kNoOutcome);
}

void RecordingBackend::close() {
  timed(
      *sink_, eventOf(CaptureKind::Close),
      [&] {
        inner_->close();
        return 0;
      },
      kNoOutcome);
}

// An empty inner opener means the plain device path. A failed open is recorded too, before nullptr
// is returned to the caller.
std::unique_ptr<Transport> openRecorded(const SerialOpener& inner, const std::string& path, std::int32_t baud,
                                        std::int32_t port, const std::shared_ptr<CaptureSink>& sink) {
  auto e = eventOf(CaptureKind::Open);
  e.port = port;
  e.baud = baud;
  e.path = path;
  auto dev = timed(
      *sink, std::move(e), [&] { return inner ? inner(path, baud) : RS232::OpenDevice(path, baud); },
      [](CaptureEvent& ev, const std::unique_ptr<Transport>& d) { ev.result = d ? IoResult::Ok : IoResult::Error; });
  if (!dev) return nullptr;
  return std::make_unique<RecordingBackend>(std::move(dev), sink);
}

std::unique_ptr<Transport> openRecorded(const std::string& path, std::int32_t baud, std::int32_t port,
                                        const std::shared_ptr<CaptureSink>& sink) {
  return openRecorded(SerialOpener{}, path, baud, port, sink);
}

namespace {
// State shared by the functions below and by the openers installed on the ports; m guards all of
// it.
struct Recorder {
  std::mutex m;
  std::shared_ptr<CaptureFile> file;
  std::optional<std::string> lastProblem;  // of the file DisableRecording let go
  bool enabled = false;
  std::array<SerialOpener, kPortCount> saved;  // each port's opener before EnableRecording
};
Recorder& recorder() {
  static Recorder r;
  return r;
}
}  // namespace

bool EnableRecording(const std::string& file, std::string* error) {
  // Done before anything is changed, so a failure leaves the ports and any running recording in
  // place.
  auto capture = CaptureFile::create(file, error);
  if (!capture) return false;
  auto& r = recorder();
  std::array<SerialOpener, kPortCount> inner;
  {
    std::lock_guard lock(r.m);
    r.lastProblem.reset();
    // Only the first enable saves the openers. A second call while recording would otherwise save
    // the wrappers themselves, so events would be recorded twice and disabling would not remove
    // them.
    if (!r.enabled)
      for (std::int32_t p = 0; p < kPortCount; ++p) r.saved[static_cast<std::size_t>(p)] = RS232::TransportOf(p);
    // A second enable switches files: later opens use the new one, devices already open stay with
    // the old one.
    r.file = capture;
    r.enabled = true;
    // Copied so that SetTransport, which takes the registry's lock, runs without this one held.
    inner = r.saved;
  }
  // Each port opens what it opened before, wrapped: its own opener, or its device path.
  for (std::int32_t p = 0; p < kPortCount; ++p) {
    RS232::SetTransport(p,
                        [p, opener = inner[static_cast<std::size_t>(p)]](const std::string& path, std::int32_t baud) {
                          std::shared_ptr<CaptureFile> sink;
                          {
                            auto& rec = recorder();
                            std::lock_guard lock(rec.m);
                            // Looked up at each open instead of being captured, so the opener
                            // follows a change of file.
                            sink = rec.file;
                          }
                          // Recording may have ended while a copy of this opener was still in use;
                          // the port then opens unrecorded.
                          if (!sink) return opener ? opener(path, baud) : RS232::OpenDevice(path, baud);
                          return openRecorded(opener, path, baud, p, sink);
                        });
  }
  RS232::SetOrderedSearch(true);
  return true;
}

// Does nothing unless recording is on, so a repeated call cannot overwrite the ports' openers with
// empty ones.
void DisableRecording() {
  auto& r = recorder();
  std::array<SerialOpener, kPortCount> saved;
  {
    std::lock_guard lock(r.m);
    if (!r.enabled) return;
    saved = std::exchange(r.saved, {});
    r.enabled = false;
    // Must come before the reset below, after which the file's problem can no longer be reached
    // from here.
    r.lastProblem = r.file ? r.file->problem() : std::nullopt;
    r.file.reset();  // open recorded devices keep their own reference until they close
  }
  // Also replaces any opener set with SetTransport since recording began.
  for (std::int32_t p = 0; p < kPortCount; ++p) RS232::SetTransport(p, std::move(saved[static_cast<std::size_t>(p)]));
  RS232::SetOrderedSearch(false);
}

// Empty while nothing has gone wrong. After DisableRecording it still gives the last file's
// problem, until the next successful EnableRecording clears it.
std::optional<std::string> RecordingProblem() {
  auto& r = recorder();
  std::lock_guard lock(r.m);
  return r.file ? r.file->problem() : r.lastProblem;
}

}  // namespace ZURS232
