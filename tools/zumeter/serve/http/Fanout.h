#pragma once
// The live stream's fan-out: each client has its own bounded queue, filled by the meters' pump
// threads and emptied by the client's connection. A client whose queue has not drained for a few
// ticks is dropped and its slot freed; the ticks never wait for it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zumeter::serve {

constexpr std::size_t kMaxStreamClients = 64;
// Ticks a client's queue may go undrained, its connection still writing the events before them:
// with the stream's small send buffer (Http.cpp), a client that stopped reading is dropped within
// seconds, not after what the kernel would have absorbed.
constexpr std::size_t kMaxUndrainedTicks = 16;

// One stream client: the events waiting for its connection thread.
class Client {
 public:
  explicit Client(std::size_t maxQueued) : maxQueued_(maxQueued) {}

  // False once the client was dropped or the server stops; else the events (none after `wait`).
  bool take(std::deque<std::string>& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || dropped_ || closed_; });
    if (dropped_ || closed_) return false;
    out.swap(queue_);
    return true;
  }
  // False once the client was dropped or the server stops; else what waits, maybe nothing.
  bool poll(std::deque<std::string>& out) {
    std::lock_guard lock(m_);
    if (dropped_ || closed_) return false;
    out.swap(queue_);
    return true;
  }
  // Called at each event and at the end, under the client's lock: it may only pass the news on.
  void onWake(std::function<void()> wake) {
    std::lock_guard lock(m_);
    wake_ = std::move(wake);
  }
  // A client that has its bound waiting already is dropped instead.
  void push(const std::string& event) {
    std::lock_guard lock(m_);
    if (dropped_) return;
    if (queue_.size() >= maxQueued_) {
      dropped_ = true;
      queue_.clear();
    } else {
      queue_.push_back(event);
    }
    notify();
  }
  [[nodiscard]] bool dropped() {
    std::lock_guard lock(m_);
    return dropped_;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    notify();
  }

 private:
  void notify() {
    cv_.notify_all();
    if (wake_) wake_();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::function<void()> wake_;
  std::size_t maxQueued_;
  bool dropped_ = false;
  bool closed_ = false;
};

class Fanout {
 public:
  // Events a tick publishes (one a meter): a client's queue holds kMaxUndrainedTicks of them, and
  // the link events it starts with.
  void eventsPerTick(std::size_t n) {
    std::lock_guard lock(m_);
    maxQueued_ = (kMaxUndrainedTicks + 1) * std::max<std::size_t>(n, 1);
  }
  // Empty when kMaxStreamClients are in, or once closed. The events `first` gives are the
  // client's first, ahead of any publish: it runs under the lock that publishing takes.
  std::shared_ptr<Client> join(const std::function<std::vector<std::string>()>& first = {}) {
    std::lock_guard lock(m_);
    if (closed_ || clients_.size() >= kMaxStreamClients) return nullptr;
    auto c = std::make_shared<Client>(maxQueued_);
    if (first)
      for (const auto& e : first()) c->push(e);
    return clients_.emplace_back(std::move(c));
  }
  void leave(const std::shared_ptr<Client>& c) {
    std::lock_guard lock(m_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
  }
  void publish(const std::string& event, const std::string& data) {
    const std::string text = "event: " + event + "\ndata: " + data + "\n\n";
    std::lock_guard lock(m_);
    for (auto& c : clients_) c->push(text);
    // A dropped client's slot is free at once, while its connection is still being cut.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->dropped(); }),
                   clients_.end());
  }
  void closeAll() {
    std::lock_guard lock(m_);
    closed_ = true;
    for (auto& c : clients_) c->close();
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::size_t maxQueued_ = kMaxUndrainedTicks + 1;
  bool closed_ = false;
};

}  // namespace zumeter::serve
