#include "LinkLossCheck.h"

#include <algorithm>

#include "Watchdog.h"

namespace zustress {

namespace {
using ZURS232::CaptureKind;
using ZURS232::IoResult;

constexpr std::uint8_t kZeroPacket[4] = {0, 0, 0, 0xFF};
// Resynchronisation gives up after three unanswered zero packets.
constexpr int kSyncAttempts = 3;
// How long a loss may trail the fault that caused it: the first wait, the resync pause and three
// zero-packet waits (1500 + 250 + 3 x 500 ms), and some slack for a loaded machine.
constexpr std::int64_t kLossTrailNs = 5'000'000'000;
}  // namespace

void LinkLossCheck::record(const ZURS232::CaptureEvent& e) {
  std::lock_guard lock(m_);
  switch (e.kind) {
    case CaptureKind::Open:
      open_ = e.result == IoResult::Ok;
      awaitingAck_ = false;
      unansweredZeros_ = 0;
      break;
    case CaptureKind::Write:
      awaitingAck_ = true;
      lastWasZero_ = e.bytes.size() == 4 && std::equal(e.bytes.begin(), e.bytes.end(), kZeroPacket);
      break;
    case CaptureKind::Read:
      // The first read after a write is the acknowledge; reply packets follow.
      if (awaitingAck_ && e.count == 1) {
        const bool acked = e.result == IoResult::Ok;  // a wrong byte counts as silence only for the zero packet
        if (lastWasZero_ && !(acked && e.bytes[0] == 0xFF)) {
          ++unansweredZeros_;
        } else if (acked) {
          unansweredZeros_ = 0;
        }
      }
      awaitingAck_ = false;
      break;
    case CaptureKind::Purge:
      break;
    case CaptureKind::Close:
      if (open_ && unansweredZeros_ >= kSyncAttempts) {
        ++losses_;
        if (pendingLoss_ != 0) fail("a link loss was not signalled before the next one");
        pendingLoss_ = 1;
        const bool explained = faulty_.load() || nowNs() - healthySinceNs_.load() < kLossTrailNs;
        if (!explained) fail("link lost while the simulated meter was healthy");
      }
      open_ = false;
      unansweredZeros_ = 0;
      awaitingAck_ = false;
      break;
  }
}

void LinkLossCheck::onDisconnectEvent(const char* call) {
  std::lock_guard lock(m_);
  ++events_;
  if (pendingLoss_ == 1) {
    pendingLoss_ = 0;
  } else if (!open_) {
    ++repeats_;
    ++repeatsByCall_[call ? call : "?"];
  } else {
    fail(std::string("DisconnectEvent with the link open, during ") + (call ? call : "?"));
  }
}

void LinkLossCheck::afterCall(const char* call) {
  std::lock_guard lock(m_);
  if (pendingLoss_ != 0) {
    fail(std::string("link lost without DisconnectEvent, during ") + call);
    pendingLoss_ = 0;
  }
}

void LinkLossCheck::setMeterFaulty(bool faulty) {
  if (faulty_.exchange(faulty) && !faulty) healthySinceNs_.store(nowNs());
}

void LinkLossCheck::fail(std::string what) {
  if (failures_.size() < 100) failures_.push_back(std::move(what));
}

std::vector<std::string> LinkLossCheck::failures() const {
  std::lock_guard lock(m_);
  return failures_;
}

std::map<std::string, std::uint64_t> LinkLossCheck::repeatsByCall() const {
  std::lock_guard lock(m_);
  return repeatsByCall_;
}

}  // namespace zustress
