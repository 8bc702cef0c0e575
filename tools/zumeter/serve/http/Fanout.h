#pragma once
// The live stream's fan-out: each client has its own bounded queue, filled by the meters' pump
// threads and emptied by the client's connection thread. A client that falls this far behind is
// dropped; the ticks never wait for it.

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
constexpr std::size_t kMaxQueuedEvents = 256;  // per client

// One stream client: the events waiting for its connection thread.
class Client {
 public:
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
  // A client that has kMaxQueuedEvents waiting already is dropped instead.
  void push(const std::string& event) {
    std::lock_guard lock(m_);
    if (dropped_) return;
    if (queue_.size() >= kMaxQueuedEvents) {
      dropped_ = true;
      queue_.clear();
    } else {
      queue_.push_back(event);
    }
    notify();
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
  bool dropped_ = false;
  bool closed_ = false;
};

class Fanout {
 public:
  // Empty when kMaxStreamClients are in, or once closed. The events `first` gives are the
  // client's first, ahead of any publish: it runs under the lock that publishing takes.
  std::shared_ptr<Client> join(const std::function<std::vector<std::string>()>& first = {}) {
    std::lock_guard lock(m_);
    if (closed_ || clients_.size() >= kMaxStreamClients) return nullptr;
    auto c = std::make_shared<Client>();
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
  }
  void closeAll() {
    std::lock_guard lock(m_);
    closed_ = true;
    for (auto& c : clients_) c->close();
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<Client>> clients_;
  bool closed_ = false;
};

}  // namespace zumeter::serve
