#include "Harness.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "zusim/Loopback.h"

namespace zufuzz {

namespace {

FindingHandler& handlerSlot() {
  static FindingHandler h;
  return h;
}

// One helper thread answers "could you take mut1 now?"; a thread per question would cost more
// than most fuzz inputs.
class OtherThread {
 public:
  OtherThread() : worker_([this](const std::stop_token& st) { run(st); }) {}
  ~OtherThread() {
    worker_.request_stop();
    cv_.notify_all();
  }
  OtherThread(const OtherThread&) = delete;
  OtherThread& operator=(const OtherThread&) = delete;

  bool canLock() {
    std::unique_lock lock(m_);
    asked_ = true;
    answered_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return answered_; });
    return answer_;
  }

 private:
  void run(const std::stop_token& st) {
    std::unique_lock lock(m_);
    while (!st.stop_requested()) {
      cv_.wait(lock, st, [this] { return asked_; });
      if (!asked_) continue;
      asked_ = false;
      answer_ = ZU_RPC::zuRPC::mut1.try_lock();
      if (answer_) ZU_RPC::zuRPC::mut1.unlock();
      answered_ = true;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  bool asked_ = false;
  bool answered_ = false;
  bool answer_ = false;
  std::jthread worker_;
};

}  // namespace

void setFindingHandler(FindingHandler handler) { handlerSlot() = std::move(handler); }

void finding(const std::string& what) {
  if (const auto& h = handlerSlot()) {
    h(what);
    return;
  }
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::abort();
}

bool mutexFreeForOthers() {
  static OtherThread other;
  return other.canLock();
}

std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < size; ++i) {
    if (i) s += ' ';
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

SimOnPort1::SimOnPort1(std::shared_ptr<zusim::Meter> meter) {
  zusim::attachLoopback(1, std::move(meter));
  // The loopback's prefix with no meter behind it: these ports never open.
  for (int p = 0; p < 16; ++p)
    if (p != 1) ZURS232::RS232::SetDevicePath(p, "sim:none");
}

SimOnPort1::~SimOnPort1() {
  zusim::detachLoopback(1);
  for (int p = 0; p < 16; ++p) ZURS232::RS232::SetDevicePath(p, {});
}

Session::Session() : clock_(std::make_shared<zudrv::platform::VirtualClock>()) {
  zudrv::platform::setClock(clock_);
  meter_ = std::make_unique<tavo::netMeter>();
  onDisconnect_ = [this](double value) {
    ++disconnects_;
    if (value != 0.0) finding("DisconnectEvent carried " + std::to_string(value));
    // The link is closed before the notification goes out. (Not asked while the meter is being
    // destroyed: its Unlink may lose the link too.)
    if (meter_ && meter_->LinkState()) finding("DisconnectEvent raised while the link is open");
  };
  tavo::netMeter::pEvents->add_DisconnectEvent(onDisconnect_);
}

Session::~Session() {
  if (!mutexFreeForOthers()) finding("a call left mut1 held");
  const auto before = clock_->elapsed();
  try {
    meter_.reset();
  } catch (...) {
    finding("destroying the meter let an exception out");
  }
  // Unlink leaves the group; when that ends in the error, the link part leaves once more.
  if ((clock_->elapsed() - before).count() > 2 * (budget::exchange(0) + 700))
    finding("destroying the meter took " + std::to_string((clock_->elapsed() - before).count()) + " ms");
  if (!mutexFreeForOthers()) finding("destroying the meter left mut1 held");
  zudrv::platform::setClock(nullptr);
}

bool Session::call(const char* name, long long budgetMs, const std::function<void()>& f, bool mayReopen) {
  const int eventsBefore = disconnects_;
  const auto before = clock_->elapsed();
  bool threw = false;
  try {
    f();
  } catch (const ZU_RPC::CommunicationError& e) {
    threw = true;
    if (std::string(e.what()) != "Communication failure after resync")
      finding(std::string(name) + " threw the communication error with \"" + e.what() + "\"");
  } catch (const std::exception& e) {
    finding(std::string(name) + " let an exception out: " + e.what());
  } catch (...) {
    finding(std::string(name) + " let an unknown exception out");
  }
  const auto spent = (clock_->elapsed() - before).count();
  if (spent > budgetMs)
    finding(std::string(name) + " took " + std::to_string(spent) + " ms of virtual time, budget " +
            std::to_string(budgetMs));
  // A lock left held stays held: checking after an error and at the end of the session (cheaper
  // than a handshake with another thread after every call) finds every one.
  if (threw && !mutexFreeForOthers()) finding(std::string(name) + " left mut1 held after the error");
  // The error leaves the link open; a lost link stays closed until the next search.
  if (threw && !meter_->LinkState()) finding(std::string(name) + " threw with the link closed");
  if (!mayReopen && disconnects_ > eventsBefore && meter_->LinkState())
    finding(std::string(name) + " raised DisconnectEvent and left the link open");
  return !threw;
}

}  // namespace zufuzz
