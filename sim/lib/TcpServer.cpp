/*
 * Serves a simulated meter over raw TCP, to one client at a time. The constructor resolves the
 * host, listens and starts a thread; that thread accepts clients, hands their bytes to the meter
 * and writes the replies through the pump functions. The meter is shared with other servers, so
 * replies go out here only while answersTo names this server. The destructor stops the thread
 * before it closes the listening socket.
 */
#include "zusim/TcpServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "Pump.h"
#include "ZUDrvNet/ports/net/NetAddress.h"

namespace zusim {

// Splits HOST:PORT. Both outputs are written only on success, and port 0 is accepted.
bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port) {
  // The last colon separates the port, since an IPv6 host has colons of its own, as in [::1]:4001.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5) return false;
  unsigned p = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, p);
  if (ec != std::errc() || end != last || p > 65535) return false;
  // The host is checked as the library checks a device path's, with a stand-in port.
  const auto a = ZURS232::net::parseNetAddress("tcp://" + text.substr(0, colon) + ":1");
  if (!a) return false;
  host = a->host;
  port = static_cast<std::uint16_t>(p);
  return true;
}

TcpServer::TcpServer(std::shared_ptr<Meter> meter, const std::string& host, std::uint16_t port)
    : meter_(std::move(meter)), host_(host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw std::runtime_error("cannot listen on " + host + ": " + ::gai_strerror(rc));
  std::string why = "no address";
  // Takes the first resolved address that can be bound and listened on; the reason kept for the
  // error is that of the last one that failed there.
  for (auto* a = found; a && listen_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
      listen_ = fd;
    } else {
      why = std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (listen_ < 0) throw std::runtime_error("cannot listen on " + host + ":" + service + ": " + why);
  // Asks the socket for its real port, because with port 0 the system picked one.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Started last, once the listening socket that the thread uses is in place.
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

TcpServer::~TcpServer() {
  // Join before closing: the thread still polls the socket, and a closed descriptor number could
  // be reused.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) ::close(listen_);
}

std::string TcpServer::url() const {
  // An IPv6 host needs brackets, or its colons would run into the port's.
  const bool v6 = host_.find(':') != std::string::npos;
  return "tcp://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void TcpServer::serve(std::stop_token st) {
  int client = -1;
  std::array<std::uint8_t, 256> in{};
  const auto drop = [&] {
    if (client >= 0) ::close(client);
    client = -1;
  };
  while (!st.stop_requested()) {
    // With no client there is nobody to send to, so a byte due does not shorten the wait.
    const timespec ts = pump::waitTime(*meter_, client >= 0 && meter_->answersTo(this));
    // Built afresh each round, so the events read as zero for a client that was not polled or
    // after an interrupted wait.
    std::array<pollfd, 2> p{pollfd{listen_, POLLIN, 0}, pollfd{client, POLLIN, 0}};
    if (::ppoll(p.data(), client >= 0 ? 2 : 1, &ts, nullptr) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // The newest connection wins; the earlier client is closed.
        drop();
        client = fd;
        // Replies are a few bytes each, and Nagle's algorithm could hold them back.
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
    }
    // These events may belong to a client just replaced above. The new socket does not block, so
    // its read then gives EAGAIN and the client stays.
    if (client >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const auto n = ::read(client, in.data(), in.size());
      if (n > 0)
        meter_->receive(std::span(in.data(), static_cast<std::size_t>(n)), std::chrono::steady_clock::now(), this);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        drop();
    }
    // A failed write means that the client is gone; the server goes back to waiting for another.
    if (client >= 0 && meter_->answersTo(this) && !pump::sendDue(*meter_, client, st)) drop();
  }
  drop();
}

}  // namespace zusim
