// scpi over asio: one thread serves every port and connection, so that queries of several clients
// are run in turn, each to its end; a connection's answers wait in its own bounded buffer, and a
// client that does not read them is read no more until it does, so it holds up no other client.
// A lost meter is searched for by a thread of its own, as serve does.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "Arguments.h"
#include "Exit.h"
#include "Instrument.h"
#include "Scpi.h"
#include "Signals.h"
#include "ZUDrvNet/platform/Clock.h"
#include "zusim/Meter.h"

namespace zumeter {

namespace {

using asio::ip::tcp;
using scpi::Channel;

constexpr std::size_t kMaxClients = 8;          // per port; one more is closed at once
constexpr std::size_t kReadChunk = 4096;        // bytes read at a time
constexpr std::size_t kHighWater = 64U << 10U;  // unread answers beyond which the client is not read
constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr auto kFirstBackOff = std::chrono::milliseconds(500);
constexpr auto kLongestBackOff = std::chrono::milliseconds(8000);

struct Listen {
  std::string host;
  int port = 0;
};

Listen parseScpiListen(const std::string& text) {
  const auto bad = [&] {
    return fail::badArguments("bad --listen '" + text + "'", "give HOST:PORT, like 127.0.0.1:5025 or [::1]:5025");
  };
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw bad();
  std::string host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) > 65535)
    throw bad();
  return {host == "localhost" ? "127.0.0.1" : host, std::stoi(port)};
}

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, Channel& c, tcp::socket socket, std::atomic<std::size_t>& count)
      : server_(server), c_(c), socket_(std::move(socket)), instrument_(c), count_(count) {
    ++count_;
  }
  ~Connection() { --count_; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void start() { process(); }

 private:
  void process();
  void read() {
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      self->reading_ = false;
      if (ec) return self->close();
      self->reader_.feed(std::string_view(self->buffer_.data(), n));
      self->process();
    });
  }
  void write() {
    writing_ = true;
    inFlight_ = std::move(out_);
    out_.clear();
    asio::async_write(socket_, asio::buffer(inFlight_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      self->writing_ = false;
      self->inFlight_.clear();
      if (ec) return self->close();
      self->process();
    });
  }
  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  Server& server_;
  Channel& c_;
  tcp::socket socket_;
  scpi::Instrument instrument_;
  scpi::LineReader reader_;
  std::array<char, kReadChunk> buffer_{};
  std::string out_;
  std::string inFlight_;
  bool reading_ = false;
  bool writing_ = false;
  bool drained_ = true;  // every line fed has been run
  std::atomic<std::size_t>& count_;
};

class Server {
 public:
  Server(Session& s, const ScpiOptions& o) : s_(s), o_(o) {}
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start(std::ostream& out) {
    const Listen at = parseScpiListen(o_.listen);
    std::error_code ec;
    const auto address = asio::ip::make_address(at.host, ec);
    if (ec) throw fail::badArguments("bad --listen address '" + at.host + "'", "give an IP address, like 127.0.0.1");
    if (!address.is_loopback() && !o_.allowRemote)
      throw fail::badArguments("scpi listens on " + at.host + ", which is not loopback",
                               "a raw SCPI socket has no authentication: give --allow-remote to serve the network");
    for (std::size_t i = 0; i < s_.meterCount(); ++i) {
      auto c = std::make_unique<Channel>(s_, i);
      // A meter not there yet is searched for, as one lost later is.
      try {
        s_.relink(i);
        if (const auto id = s_.meter(i).identity()) c->serialNumber = id->serial_number;
        c->found = true;
      } catch (const ToolError& e) {
        reportLine(s_.devicePath(i) + ": " + e.what() + "; searching for it");
      }
      channels_.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      const int port = at.port == 0 ? 0 : at.port + static_cast<int>(i);
      if (port > 65535)
        throw fail::badArguments("no port left for meter " + std::to_string(i + 1), "give a lower port");
      auto& a = acceptors_.emplace_back(std::make_unique<tcp::acceptor>(io_));
      const tcp::endpoint end(address, static_cast<unsigned short>(port));
      a->open(end.protocol(), ec);
      if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) a->bind(end, ec);
      if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
      if (ec)
        throw fail::failure("cannot listen on " + at.host + ":" + std::to_string(port) + " (" + ec.message() + ")",
                            "the port may be in use; try another");
      counts_.push_back(std::make_unique<std::atomic<std::size_t>>(0));
    }
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
      out << "TCPIP0::" << host << "::" << acceptors_[i]->local_endpoint().port() << "::SOCKET " << s_.devicePath(i)
          << std::endl;
    }
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      accept(i);
      searches_.emplace_back([this, c = channels_[i].get()] { search(*c); });
    }
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    for (auto& c : channels_) {
      {
        std::lock_guard lock(c->m);  // a search about to wait sees it
      }
      c->lostOrStopping.notify_all();
    }
    for (auto& t : searches_)
      if (t.joinable()) t.join();
  }

  // Test aid: the simulated meter falls silent after so many readings.
  void afterCommand(Channel& c) {
    zusim::Meter* sim = c.index == 0 ? s_.simulated() : nullptr;
    if (sim && !unplugged_ && s_.options().simulateUnplugAfter >= 0 && c.readings >= s_.options().simulateUnplugAfter) {
      unplugged_ = true;
      sim->unplug();
    }
  }

 private:
  void accept(std::size_t i) {
    acceptors_[i]->async_accept([this, i](std::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec != asio::error::operation_aborted) accept(i);
        return;
      }
      if (*counts_[i] < kMaxClients) {
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Connection>(*this, *channels_[i], std::move(socket), *counts_[i])->start();
      }  // else the socket closes here
      accept(i);
    });
  }

  // Waits for the link to be lost, then searches the same port with a growing pause until the
  // same meter answers there.
  void search(Channel& c) {
    zusim::Meter* sim = c.index == 0 ? s_.simulated() : nullptr;
    int attempt = 0;
    auto pause = kFirstBackOff;
    while (!stopping_) {
      {
        std::unique_lock lock(c.m);
        c.lostOrStopping.wait(lock, [&] { return !c.found || stopping_; });
      }
      if (stopping_) return;
      if (sim && ++attempt == o_.simulateReplugAfter) sim->unplug(false);
      {
        std::unique_lock lock(c.use);
        try {
          s_.relink(c.index);
          const auto id = s_.meter(c.index).identity();
          if (!id) throw toolError(id.error(), "while reading its identity");
          if (c.serialNumber && id->serial_number != *c.serialNumber)
            throw fail::noMeterAt(s_.devicePath(c.index) + " (meter " + std::to_string(id->serial_number) +
                                  " answers there)");
          c.serialNumber = id->serial_number;
          c.found = true;
        } catch (const ToolError&) {
          // Tried again after the pause.
        }
      }
      if (c.found) {
        pause = kFirstBackOff;
        continue;
      }
      const auto until = zudrv::platform::now() + pause;
      while (!stopping_ && zudrv::platform::now() < until)
        zudrv::platform::sleepFor(std::min<zudrv::platform::Millis>(
            kStopPoll, std::chrono::ceil<zudrv::platform::Millis>(until - zudrv::platform::now())));
      pause = std::min(pause * 2, kLongestBackOff);
    }
  }

  Session& s_;
  const ScpiOptions& o_;
  // In this order: the connections left in the io context at its end use the channels and counts.
  std::vector<std::unique_ptr<Channel>> channels_;
  std::vector<std::unique_ptr<std::atomic<std::size_t>>> counts_;
  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::thread> searches_;
  std::thread io_thread_;
  std::atomic<bool> stopping_{false};
  bool unplugged_ = false;  // the io thread's
};

void Connection::process() {
  // Lines are run while the answers not yet read stay under the mark; the rest wait in the reader.
  while (out_.size() < kHighWater) {
    auto line = reader_.next();
    if (!line) {
      drained_ = true;
      break;
    }
    drained_ = false;
    instrument_.answersWaiting(!out_.empty() || writing_);
    if (line->overrun)
      instrument_.error(scpi::kInputBufferOverrun,
                        "a message is limited to " + std::to_string(scpi::kMaxLine) + " bytes");
    else
      out_ += instrument_.run(line->text);
    server_.afterCommand(c_);
  }
  if (!out_.empty() && !writing_) write();
  if (drained_ && out_.size() < kHighWater && !reading_ && socket_.is_open()) read();
}

}  // namespace

CLI::App* addScpiCommand(CLI::App& app, ScpiOptions& o) {
  auto* cmd = app.add_subcommand("scpi", "Serve the meters as SCPI instruments on raw TCP sockets, one port a meter");
  cmd->add_option("--listen", o.listen,
                  "HOST:PORT of the first meter, the next ones on the ports after it; port 0 takes free ones")
      ->type_name("HOST:PORT");
  cmd->add_flag("--allow-remote", o.allowRemote,
                "Listen on an address other than loopback; a raw SCPI socket has no authentication, so anyone "
                "who reaches the port controls the meter");
  // Test aid: with --simulate, the lost simulated meter answers again at this search for it.
  cmd->add_option("--simulate-replug-after", o.simulateReplugAfter)->group("")->check(wholeNumber(1));
  cmd->footer(
      "One line a meter first: its VISA resource, like TCPIP0::127.0.0.1::5025::SOCKET, and its device.\n"
      "Messages end with \\n; a raw SCPI socket has no authentication (docs/scpi.md). Ctrl-C ends it.");
  return cmd;
}

void runScpi(Session& s, const ScpiOptions& o, std::ostream& out) {
  if (!s.options().replayFile.empty())
    throw fail::badArguments("scpi does not run from a capture", "leave out --replay; --record works");
  const StopRequest stop;
  Server server(s, o);
  server.start(out);
  while (!StopRequest::requested()) std::this_thread::sleep_for(kStopPoll);
  server.stop();
}

}  // namespace zumeter
