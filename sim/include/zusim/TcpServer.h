#pragma once
// Serves a simulated meter over raw TCP, as a serial server in raw mode does: the bytes of the
// meter's serial line, nothing added. One host at a time; a new connection replaces the old one
// (the old host's link is lost, as when another program takes a serial server's port). POSIX only.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "zusim/Meter.h"

namespace zusim {

class TcpServer {
 public:
  // Listens on `host` (a name or numeric address) and `port` (0: any free port); throws
  // std::runtime_error with the reason when it cannot.
  TcpServer(std::shared_ptr<Meter> meter, const std::string& host, std::uint16_t port);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The port listened on, the one chosen when 0 was asked.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // tcp://HOST:PORT, as zumeter --device takes it.
  [[nodiscard]] std::string url() const;

 private:
  void serve(std::stop_token st);

  std::shared_ptr<Meter> meter_;
  std::string host_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Splits HOST:PORT ([v6]:PORT too); false for anything else. The port may be 0.
bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port);

}  // namespace zusim
