#pragma once
// A serial server on 127.0.0.1 that misbehaves on purpose, for the network ports' tests and the
// soak program: it floods, never finishes the RFC 2217 negotiation, resets, or says nothing. It
// serves one connection after another on a thread of its own until it is destroyed.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zutest {

enum class Hostile {
  RandomBytes,            // random bytes, for ever
  IacFlood,               // telnet commands without end: every option offered, refused, toggled
  SubWithoutEnd,          // a COM-PORT-OPTION sub-negotiation whose end never comes
  ResetAfterAccept,       // accepts and resets the connection at once
  NegotiateThenFlood,     // answers every port setting, then floods and never answers a purge
  NegotiateThenCommands,  // answers every port setting, then sends telnet commands only, for ever
  Silent,                 // accepts, reads, never sends
};

class HostileServer {
 public:
  explicit HostileServer(Hostile how) : how_(how) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  [[nodiscard]] std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // Bytes sent to clients so far.
  [[nodiscard]] std::uint64_t sent() const { return sent_; }

 private:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr std::uint8_t kIac = 255;
  static constexpr std::uint8_t kSb = 250;
  static constexpr std::uint8_t kSe = 240;

  [[nodiscard]] bool negotiates() const {
    return how_ == Hostile::NegotiateThenFlood || how_ == Hostile::NegotiateThenCommands;
  }

  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      if (how_ == Hostile::ResetAfterAccept) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        continue;
      }
      serve(fd);
      ::close(fd);
    }
  }

  // Until the client goes away or the server stops: reads whatever comes, sends the next chunk
  // whenever the socket takes one.
  void serve(int fd) {
    std::mt19937 rng(7);
    const Bytes flood = chunk(rng);  // made once: sending must outpace any client
    std::size_t at = 0;              // where in it the stream goes on, so no command is torn
    Bytes seen;
    bool settled = false;
    if (how_ == Hostile::SubWithoutEnd) send(fd, {kIac, kSb, 44, 1});
    while (!stop_) {
      const bool talks = how_ != Hostile::Silent && (!negotiates() || settled);
      pollfd p{fd, static_cast<short>(POLLIN | (talks ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        std::uint8_t buf[4096];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (n > 0 && negotiates() && !settled) {
          seen.insert(seen.end(), buf, buf + n);
          const Bytes last{kIac, kSb, 44, 5, 1, kIac, kSe};  // the last of the client's settings
          if (std::search(seen.begin(), seen.end(), last.begin(), last.end()) != seen.end()) {
            send(fd, {kIac, 253, 44,  kIac, kSb,  44,  101,  0,   0,  37,  128, kIac, kSe, kIac,
                      kSb,  44,  102, 8,    kIac, kSe, kIac, kSb, 44, 103, 1,   kIac, kSe, kIac,
                      kSb,  44,  104, 1,    kIac, kSe, kIac, kSb, 44, 105, 1,   kIac, kSe});
            settled = true;
          }
        }
      }
      if (talks && (p.revents & POLLOUT)) {
        const auto n = ::send(fd, flood.data() + at, flood.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) {
          sent_ += static_cast<std::uint64_t>(n);
          at = (at + static_cast<std::size_t>(n)) % flood.size();
        }
      }
    }
  }

  // Large enough to keep the client's socket full: a client that reads less at a time always
  // finds more waiting.
  static constexpr std::size_t kChunk = 64 * 1024;

  Bytes chunk(std::mt19937& rng) const {
    Bytes b;
    switch (how_) {
      case Hostile::RandomBytes:
      case Hostile::NegotiateThenFlood:
        for (std::size_t i = 0; i < kChunk; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case Hostile::IacFlood:
      case Hostile::NegotiateThenCommands:
        // Every verb for every option (none refuses the COM-PORT-OPTION, which would end the open
        // early), BINARY switched off and on again, NOPs; no escaped 255, which would be data.
        for (std::size_t o = 0; b.size() < kChunk; ++o) {
          const auto opt = static_cast<std::uint8_t>(o & 0xFF);
          for (const std::uint8_t verb : std::initializer_list<std::uint8_t>{251, 253, 252, 254})
            if (opt != 44 || verb == 251 || verb == 253) b.insert(b.end(), {kIac, verb, opt});
          b.insert(b.end(), {kIac, 254, 0, kIac, 253, 0, kIac, 252, 0, kIac, 251, 0, kIac, 241});
        }
        break;
      case Hostile::SubWithoutEnd:
        for (std::size_t i = 0; i < kChunk; ++i) b.push_back(static_cast<std::uint8_t>(rng() % 255));  // never an IAC
        break;
      case Hostile::ResetAfterAccept:
      case Hostile::Silent:
        break;
    }
    return b;
  }

  // What the socket takes of `b` without waiting; false when the client is gone.
  bool send(int fd, const Bytes& b) {
    const auto n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    sent_ += static_cast<std::uint64_t>(n);
    return true;
  }

  Hostile how_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace zutest
