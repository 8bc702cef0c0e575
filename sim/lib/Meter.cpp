/*
 * Gathers the host's bytes into four-byte frames, three of payload and a checksum, and queues
 * reply bytes stamped with the time they are due. receive feeds handleFrame, which applies the
 * faults, gets the answer from dispatch and hands the bytes to emit; a server then fetches them
 * through nextDue and take. dispatch, handleFrame and emit take no lock themselves but rely on
 * receive holding it, so handlers run under the lock too.
 */
#include "zusim/Meter.h"

#include <algorithm>

namespace zusim {

namespace {
constexpr Payload kZero{0, 0, 0};
constexpr Payload kStatus{0, 0, 1};
}  // namespace

void installGroups(Meter& m);  // Groups.cpp

Meter::Meter() { installGroups(*this); }

// A second handler for the same group and code replaces the first. addGroup locks m_ again on this
// thread, so the mutex must be recursive.
void Meter::on(std::uint8_t group, std::uint8_t code, Handler h) {
  std::lock_guard lock(m_);
  handlers_[{group, code}] = std::move(h);
  addGroup(group);
}

void Meter::addGroup(std::uint8_t group) {
  std::lock_guard lock(m_);
  if (std::find(groups_.begin(), groups_.end(), group) == groups_.end()) groups_.push_back(group);
}

std::uint8_t Meter::group() const {
  std::lock_guard lock(m_);
  return group_;
}

void Meter::setGroup(std::uint8_t group) {
  std::lock_guard lock(m_);
  group_ = group;
}

// Until some transport has sent bytes, every one may answer; after that only the latest sender.
bool Meter::answersTo(const void* transport) const {
  std::lock_guard lock(m_);
  return lastFrom_ == nullptr || lastFrom_ == transport;
}

void Meter::receive(std::span<const std::uint8_t> bytes, TimePoint at, const void* from) {
  std::lock_guard lock(m_);
  if (from) lastFrom_ = from;
  for (const auto b : bytes) {
    if (lastByte_ && at - *lastByte_ > frameGap_) partial_.clear();  // a pause restarts the frame
    lastByte_ = at;
    // When paced, a byte is complete only after its time on the line.
    const auto arrived = byteTime_.count() > 0 ? std::max(at, inputDone_) + byteTime_ : at;
    // With 1 ms a byte and an idle line, four bytes read at 0 ms complete at 1, 2, 3 and 4 ms, so
    // the reply is timed from 4 ms.
    inputDone_ = std::chrono::time_point_cast<TimePoint::duration>(arrived);
    partial_.push_back(b);
    if (partial_.size() == 4) {
      const std::array<std::uint8_t, 4> frame{partial_[0], partial_[1], partial_[2], partial_[3]};
      partial_.clear();
      handleFrame(frame, inputDone_);
    }
  }
}

// Group 0 means none selected: there {7, 0, 0} selects group 7 if it is known, and anything else
// is only acknowledged. The zero and status payloads are tested first, so they work in every group
// and never reach a handler.
Answer Meter::dispatch(const Payload& p) {
  if (p == kZero) {
    group_ = 0;
    return Answer::acknowledge();
  }
  if (p == kStatus) return Answer::reply(0, settings_.status, group_);
  if (group_ == 0) {
    if (p[1] == 0 && p[2] == 0 && std::find(groups_.begin(), groups_.end(), p[0]) != groups_.end()) group_ = p[0];
    return Answer::acknowledge();
  }
  const auto it = handlers_.find({group_, p[0]});
  if (it == handlers_.end()) return Answer::acknowledge();
  return it->second(*this, p);
}

void Meter::handleFrame(const std::array<std::uint8_t, 4>& frame, TimePoint at) {
  const Payload p{frame[0], frame[1], frame[2]};
  const bool good = checksum(p) == frame[3];
  if (receivedKept_ > 0) {
    if (received_.size() >= receivedKept_) received_.pop_front();
    // Records the group before dispatch, so a selecting frame shows the old one.
    received_.push_back({p, frame[3], good, group_});
  }
  ++framesReceived_;
  if (unplugged_ || !good) return;

  std::vector<Fault*> hits;
  for (auto& f : faults_) {
    // A count of 0 is spent, a negative one never runs out. A matching fault uses up a turn even
    // when another fault decides the outcome.
    if (f.times == 0) continue;
    if (f.match && !f.match(p, group_)) continue;
    if (f.times > 0) --f.times;
    hits.push_back(&f);
  }
  auto has = [&](FaultKind k) -> Fault* {
    for (auto* f : hits)
      if (f->kind == k) return f;
    return nullptr;
  };
  if (has(FaultKind::Unplug)) {
    unplugged_ = true;
    return;
  }
  // Returns before dispatch, so the command has no effect on the meter; WrongAck does the same.
  if (has(FaultKind::NoAck)) return;

  auto when = at + latency_;
  if (const auto* slow = has(FaultKind::Slow)) when += std::chrono::milliseconds(slow->param);
  std::vector<std::uint8_t> bytes;
  if (const auto* g = has(FaultKind::Garbage))
    for (int i = 0; i < g->param; ++i) bytes.push_back(static_cast<std::uint8_t>(0xA5 ^ i));
  if (has(FaultKind::WrongAck)) {
    bytes.push_back(static_cast<std::uint8_t>(frame[3] ^ 0x5A));
    emit(bytes, when);
    return;
  }

  Answer a = dispatch(p);
  if (!a.ack) {
    emit(bytes, when);
    return;
  }
  bytes.push_back(frame[3]);
  std::size_t packets = a.replies.size();
  if (const auto* cut = has(FaultKind::CutTrain))
    packets = std::min(packets, static_cast<std::size_t>(std::max(0, cut->param)));
  const bool corrupt = has(FaultKind::CorruptReplyChecksum) != nullptr;
  const auto* cutReply = has(FaultKind::CutReply);
  for (std::size_t i = 0; i < packets; ++i) {
    const auto& r = a.replies[i];
    std::array<std::uint8_t, 4> out{r[0], r[1], r[2], static_cast<std::uint8_t>(checksum(r) ^ (corrupt ? 0xFF : 0))};
    // Only the first reply is cut: a param of 2 sends the acknowledgement and two bytes, then
    // drops the remaining packets; 4 or more cuts nothing.
    const std::size_t keep = (i == 0 && cutReply) ? static_cast<std::size_t>(std::clamp(cutReply->param, 0, 4)) : 4;
    bytes.insert(bytes.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep));
    if (keep < 4) break;
  }
  emit(bytes, when);
}

// Due times never decrease, which lets nextDue and take look at the front alone. At 1 ms a byte,
// with the last byte due at 12 ms, two bytes wanted from 10 ms fall due at 13 and 14.
void Meter::emit(std::span<const std::uint8_t> bytes, TimePoint at) {
  // Output continues after whatever is still on its way.
  auto t = std::max(at, out_.empty() ? at : out_.back().due);
  for (const auto b : bytes) {
    t += byteTime_;
    out_.push_back({std::chrono::time_point_cast<TimePoint::duration>(t), b});
  }
}

std::optional<TimePoint> Meter::nextDue() const {
  std::lock_guard lock(m_);
  if (out_.empty()) return std::nullopt;
  return out_.front().due;
}

std::optional<std::uint8_t> Meter::take(TimePoint now) {
  std::lock_guard lock(m_);
  if (out_.empty() || out_.front().due > now) return std::nullopt;
  const auto b = out_.front().byte;
  out_.pop_front();
  return b;
}

void Meter::dropArrived(TimePoint now) {
  std::lock_guard lock(m_);
  while (!out_.empty() && out_.front().due <= now) out_.pop_front();
}

void Meter::addFault(Fault f) {
  std::lock_guard lock(m_);
  faults_.push_back(std::move(f));
}

// Leaves unplugged_ as it is; unplug(false) ends that state.
void Meter::clearFaults() {
  std::lock_guard lock(m_);
  faults_.clear();
}

void Meter::unplug(bool gone) {
  std::lock_guard lock(m_);
  unplugged_ = gone;
  if (gone) out_.clear();
}

bool Meter::unplugged() const {
  std::lock_guard lock(m_);
  return unplugged_;
}

std::vector<Received> Meter::received() const {
  std::lock_guard lock(m_);
  return {received_.begin(), received_.end()};
}

std::vector<Payload> Meter::payloads() const {
  std::lock_guard lock(m_);
  std::vector<Payload> out;
  for (const auto& r : received_)
    if (r.checksumOk) out.push_back(r.payload);
  return out;
}

std::uint64_t Meter::framesReceived() const {
  std::lock_guard lock(m_);
  return framesReceived_;
}

// With 0 nothing is recorded, yet framesReceived_ still counts.
void Meter::keepReceived(std::size_t frames) {
  std::lock_guard lock(m_);
  receivedKept_ = frames;
  while (received_.size() > frames) received_.pop_front();
  received_.shrink_to_fit();
}

void Meter::clearReceived() {
  std::lock_guard lock(m_);
  received_.clear();
  framesReceived_ = 0;
}

void Meter::setLatency(std::chrono::microseconds firstByte) {
  std::lock_guard lock(m_);
  latency_ = firstByte;
}

// Zero turns pacing off in both directions; bytes already queued keep their due times.
void Meter::setByteTime(std::chrono::nanoseconds perByte) {
  std::lock_guard lock(m_);
  byteTime_ = perByte;
}

void Meter::setFrameGap(std::chrono::milliseconds gap) {
  std::lock_guard lock(m_);
  frameGap_ = gap;
}

}  // namespace zusim
