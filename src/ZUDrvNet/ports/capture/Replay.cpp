/*
 * Turns the text of a capture into a list of events and plays the device's side of it. One cursor
 * walks the list under the session's mutex: each device call claims the next event, copies what it
 * needs, lets go of the lock, sleeps the recorded time and returns the recorded result. A
 * process-wide table keeps sessions by file name, so path opens and later lookups share one
 * position. EnableReplay puts such a session behind every port, and DisableReplay puts the earlier
 * openers back.
 */
#include "ZUDrvNet/ports/capture/Replay.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "ZUDrvNet/platform/FilePath.h"
#include "ZUDrvNet/ports/RS232.h"
#include "ZUDrvNet/ports/Schemes.h"

namespace ZURS232 {

namespace {

// Holds a share of the session, so an open device keeps working after DisableReplay has emptied
// the table.
class ReplayBackend final : public Transport {
 public:
  explicit ReplayBackend(std::shared_ptr<ReplaySession> s) : s_(std::move(s)) {}
  IoResult write(std::span<const std::uint8_t> bytes) override { return s_->write(bytes); }
  IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
    return s_->read(buffer, wait);
  }
  void purge() override { s_->purge(); }
  void close() override { s_->close(); }

 private:
  std::shared_ptr<ReplaySession> s_;
};

std::string quoted(const ReplaySession::Entry& e) { return "line " + std::to_string(e.line) + ": " + e.text; }

}  // namespace

std::shared_ptr<ReplaySession> ReplaySession::load(const std::string& file, std::string* error) {
  std::ifstream in(zudrv::platform::filePath(file));
  if (!in) {
    if (error) *error = "cannot read " + file;
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto s = parse(text.str(), error);
  // Each failing path of parse sets the text, so there is a reason here to put the file name in
  // front of.
  if (!s && error) *error = file + ": " + *error;
  return s;
}

std::shared_ptr<ReplaySession> ReplaySession::parse(const std::string& text, std::string* error) {
  std::vector<Entry> entries;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  bool headerSeen = false;
  while (std::getline(in, line)) {
    ++n;
    if (!headerSeen) {
      // Blank lines before the header are skipped but still counted, so reported line numbers
      // match the file.
      if (line.find_first_not_of(" \r") == std::string::npos) continue;
      // Only the start of the line is compared, which lets a trailing carriage return through.
      if (!line.starts_with(kCaptureHeader)) {
        if (error)
          *error = "not a capture: line " + std::to_string(n) + " should be \"" + std::string(kCaptureHeader) + "\"";
        return nullptr;
      }
      headerSeen = true;
      continue;
    }
    bool malformed = false;
    auto e = parseCaptureEvent(line, &malformed);
    if (malformed) {
      if (error) *error = "line " + std::to_string(n) + " is not an event: " + line;
      return nullptr;
    }
    if (!e) continue;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    entries.push_back({std::move(*e), n, line});
  }
  if (!headerSeen) {
    if (error) *error = "not a capture: no header";
    return nullptr;
  }
  return std::make_shared<ReplaySession>(std::move(entries));
}

ReplaySession::ReplaySession(std::vector<Entry> entries) : entries_(std::move(entries)) {}

// The caller holds m_. Only the first difference is kept, since later calls merely follow from it.
void ReplaySession::diverge(const std::string& did) {
  if (difference_) return;
  if (cursor_ >= entries_.size()) {
    const std::string after = entries_.empty() ? std::string("an empty recording")
                                               : "the last event (line " + std::to_string(entries_.back().line) + ")";
    difference_ = "after " + after + " the library " + did;
  } else {
    difference_ = "the library " + did + " where the recording has " + quoted(entries_[cursor_]);
  }
}

// The caller holds m_. A mismatch leaves the cursor where it is, so diverge can quote the event
// that was expected; after that every call gets nullptr. The pointer returned refers into
// entries_, which does not change after construction.
template <typename Same>
const ReplaySession::Entry* ReplaySession::next(CaptureKind kind, const std::string& did, Same same) {
  if (difference_) return nullptr;
  if (cursor_ >= entries_.size() || entries_[cursor_].event.kind != kind || !same(entries_[cursor_].event)) {
    diverge(did);
    return nullptr;
  }
  return &entries_[cursor_++];
}

// Sleeps whole milliseconds and carries the rest over, so many short calls do not lose their time.
// Two calls of 1600 us sleep 1 ms with 600 us left, then 2 ms with 200 us left. Call it without m_
// held: it takes that mutex itself, and it sleeps after releasing it so that other calls are not
// held up.
void ReplaySession::pace(std::int64_t us) {
  std::int64_t ms = 0;
  {
    std::lock_guard lock(m_);
    debtUs_ += std::max<std::int64_t>(us, 0);
    ms = debtUs_ / 1000;
    debtUs_ -= ms * 1000;
  }
  zudrv::platform::sleepFor(zudrv::platform::Millis(ms));
}

// Only the baud rate has to match; the path appears in the report but is not compared, so a
// capture can be served under another device name. A recorded open that failed still uses up its
// event and its time. The session must be owned by a shared_ptr, or shared_from_this throws.
std::unique_ptr<Transport> ReplaySession::open(const std::string& path, std::int32_t baud) {
  CaptureEvent e;
  {
    std::lock_guard lock(m_);
    const auto* entry = next(CaptureKind::Open, "opened " + path + " at " + std::to_string(baud) + " baud",
                             [&](const CaptureEvent& r) { return r.baud == baud; });
    if (!entry) return nullptr;
    e = entry->event;
  }
  pace(e.tookUs);
  if (e.result != IoResult::Ok) return nullptr;
  // Backends share the session: a port opened again (a new search) goes on where the last stopped.
  return std::make_unique<ReplayBackend>(shared_from_this());
}

// The bytes must match as one call: the same data split over two writes counts as a difference.
IoResult ReplaySession::write(std::span<const std::uint8_t> bytes) {
  const std::vector<std::uint8_t> wrote(bytes.begin(), bytes.end());
  CaptureEvent e;
  {
    std::lock_guard lock(m_);
    const auto* entry =
        next(CaptureKind::Write, "wrote " + hexBytes(wrote), [&](const CaptureEvent& r) { return r.bytes == wrote; });
    if (!entry) return IoResult::Ok;  // a silent device takes the bytes
    e = entry->event;
  }
  pace(e.tookUs);
  return e.result;
}

// Both the size asked for and the wait must equal the recorded ones. A result other than Ok leaves
// the buffer untouched.
IoResult ReplaySession::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
  CaptureEvent e;
  bool found = false;
  {
    std::lock_guard lock(m_);
    const std::string did =
        "read " + std::to_string(buffer.size()) + " bytes with a wait of " + std::to_string(wait.count()) + " ms";
    if (const auto* entry = next(CaptureKind::Read, did, [&](const CaptureEvent& r) {
          return r.count == buffer.size() && r.waitMs == wait.count();
        })) {
      e = entry->event;
      found = true;
    }
  }
  if (!found) {
    // The full wait is slept, as a silent device would take it, so a caller's retry loop does not
    // spin.
    zudrv::platform::sleepFor(wait);
    return IoResult::Timeout;
  }
  pace(e.tookUs);
  if (e.result == IoResult::Ok) std::copy(e.bytes.begin(), e.bytes.end(), buffer.begin());
  return e.result;
}

void ReplaySession::purge() {
  std::int64_t took = 0;
  {
    std::lock_guard lock(m_);
    if (const auto* entry = next(CaptureKind::Purge, "purged", [](const CaptureEvent&) { return true; }))
      took = entry->event.tookUs;
  }
  pace(took);
}

void ReplaySession::close() {
  std::int64_t took = 0;
  {
    std::lock_guard lock(m_);
    if (const auto* entry = next(CaptureKind::Close, "closed the device", [](const CaptureEvent&) { return true; }))
      took = entry->event.tookUs;
  }
  pace(took);
}

std::optional<std::string> ReplaySession::difference() const {
  std::lock_guard lock(m_);
  return difference_;
}

// An empty recording is complete from the start.
bool ReplaySession::complete() const {
  std::lock_guard lock(m_);
  return !difference_ && cursor_ == entries_.size();
}

std::size_t ReplaySession::served() const {
  std::lock_guard lock(m_);
  return cursor_;
}

// With 10 events and the cursor at 7, it reports 3 events not asked for and quotes the eighth.
std::optional<std::string> ReplaySession::report() const {
  std::lock_guard lock(m_);
  if (difference_) return difference_;
  if (cursor_ == entries_.size()) return std::nullopt;
  return "the library stopped early: " + std::to_string(entries_.size() - cursor_) +
         " recorded events were not asked for, from " + quoted(entries_[cursor_]);
}

namespace {
struct Replayer {
  std::mutex m;
  std::map<std::string, std::shared_ptr<ReplaySession>> sessions;
  std::string enabled;                         // the file of EnableReplay
  std::array<SerialOpener, kPortCount> saved;  // each port's opener before EnableReplay
  bool active = false;
};
Replayer& replayer() {
  static Replayer r;
  return r;
}

// The file is loaded without the lock held. If two threads load it at once, try_emplace keeps the
// first session and both get that one, so they share a cursor.
std::shared_ptr<ReplaySession> sessionOf(const std::string& file) {
  if (auto s = ReplaySessionFor(file)) return s;
  auto s = ReplaySession::load(file);
  if (!s) return nullptr;
  auto& r = replayer();
  std::lock_guard lock(r.m);
  return r.sessions.try_emplace(file, s).first->second;
}
}  // namespace

// The rest of the path, exactly as spelled, is the table key; opening it again continues the same
// session.
std::unique_ptr<Transport> openReplayPath(const std::string& path, std::int32_t baud) {
  if (!path.starts_with(kReplayScheme)) return nullptr;
  const auto s = sessionOf(path.substr(kReplayScheme.size()));
  return s ? s->open(path, baud) : nullptr;
}

void AddCaptureSchemes(std::vector<PathScheme>& table) { table.push_back({kReplayScheme, &openReplayPath}); }

std::shared_ptr<ReplaySession> ReplaySessionFor(const std::string& file) {
  auto& r = replayer();
  std::lock_guard lock(r.m);
  const auto it = r.sessions.find(file);
  return it == r.sessions.end() ? nullptr : it->second;
}

// Loading comes first, so a file that fails leaves the ports and the table as they were.
bool EnableReplay(const std::string& file, std::string* error) {
  auto s = ReplaySession::load(file, error);
  if (!s) return false;
  auto& r = replayer();
  {
    std::lock_guard lock(r.m);
    // Replaces an earlier session of this file, so enabling it again starts from its first event.
    r.sessions[file] = s;
    r.enabled = file;
    // Saved only on the first enable; a second one would otherwise save the replay openers, and
    // DisableReplay would restore those.
    if (!r.active)
      for (std::int32_t p = 0; p < kPortCount; ++p) r.saved[static_cast<std::size_t>(p)] = RS232::TransportOf(p);
    r.active = true;
  }
  // Every port is served from the one session, in the order the recording opened them.
  for (std::int32_t p = 0; p < kPortCount; ++p)
    RS232::SetTransport(p, [s](const std::string& path, std::int32_t baud) { return s->open(path, baud); });
  // The session matches calls strictly in sequence, so ports searched side by side could differ
  // from the recording by timing alone.
  RS232::SetOrderedSearch(true);
  return true;
}

std::optional<std::string> ReplayReport() {
  std::string file;
  {
    auto& r = replayer();
    std::lock_guard lock(r.m);
    // The name is copied out because ReplaySessionFor locks the same mutex, which is not
    // recursive.
    file = r.enabled;
  }
  const auto s = ReplaySessionFor(file);
  if (!s) return "no replay was enabled";
  return s->report();
}

// Also forgets sessions opened by path, so their next open loads the file afresh.
void DisableReplay() {
  auto& r = replayer();
  std::array<SerialOpener, kPortCount> saved;
  bool active = false;
  {
    std::lock_guard lock(r.m);
    saved = std::exchange(r.saved, {});
    active = std::exchange(r.active, false);
    r.sessions.clear();
    r.enabled.clear();
  }
  // Without an earlier enable the saved openers are empty and must not overwrite the ports' own.
  if (!active) return;
  for (std::int32_t p = 0; p < kPortCount; ++p) RS232::SetTransport(p, std::move(saved[static_cast<std::size_t>(p)]));
  RS232::SetOrderedSearch(false);
}

}  // namespace ZURS232
