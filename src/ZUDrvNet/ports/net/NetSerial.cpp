#include "ZUDrvNet/ports/net/NetSerial.h"

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/net/NetAddress.h"
#include "ZUDrvNet/ports/net/Telnet.h"

namespace ZURS232::net {

namespace {

using SteadyClock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::size_t kChunk = 512;
// The most one read takes of what has arrived; a server that floods us is read in pieces, each
// loop checking its deadline between them.
constexpr std::size_t kReadyChunk = 4096;
// What ser2net sends a client, as data, when the device of the port it asks for is held by another
// connection or program, before it closes the connection.
constexpr std::string_view kSer2NetInUse = "Port's device already in use";
// How long a server may take to speak first (ser2net's telnet greeting or its refusal come at
// once) before our first bytes go.
constexpr auto kServerFirstWords = std::chrono::milliseconds(100);

void traceNet(const std::string& line) {
  if (zudrv::platform::traceEnabled()) zudrv::platform::trace("net " + line, "port");
}

bool meansGone(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::error::shut_down ||
         ec == asio::error::network_down || ec == asio::error::network_unreachable ||
         ec == asio::error::host_unreachable;
}

// One TCP connection, used from one thread at a time (the caller holds the link's lock). Every
// wait ends at a deadline: an operation still running then is cancelled and its handler drained
// before returning, so nothing refers to a finished call.
class Stream {
 public:
  bool connect(const NetAddress& a, SteadyClock::time_point deadline) {
    tcp::resolver resolver(io_);
    std::error_code ec = asio::error::timed_out;
    tcp::resolver::results_type found;
    bool done = false;
    io_.restart();
    // Numeric service only: the port is a number we parsed, never a name looked up elsewhere.
    resolver.async_resolve(a.host, std::to_string(a.port), tcp::resolver::numeric_service,
                           [&](const std::error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             found = std::move(r);
                             done = true;
                           });
    finish(deadline, done, [&] { resolver.cancel(); });
    if (ec) {
      traceNet("resolve " + a.host + ": " + ec.message());
      return false;
    }
    ec = asio::error::timed_out;
    done = false;
    io_.restart();
    asio::async_connect(socket_, found, [&](const std::error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    finish(deadline, done, [&] {
      std::error_code ignored;
      socket_.close(ignored);
    });
    if (!done && !ec) ec = asio::error::timed_out;
    if (ec) {
      traceNet("connect " + a.host + ":" + std::to_string(a.port) + ": " + ec.message());
      std::error_code ignored;
      socket_.close(ignored);
      return false;
    }
    std::error_code ignored;
    // Four-byte packets go out at once: Nagle's wait for an acknowledgement would add up to a
    // delayed-ACK time (40 ms and more) whenever two writes follow each other.
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    return true;
  }

  IoResult write(std::span<const std::uint8_t> bytes, SteadyClock::time_point deadline) {
    if (gone_ || writeGone_) return IoResult::Disconnected;
    if (bytes.empty()) return IoResult::Ok;
    std::error_code ec = asio::error::timed_out;
    std::size_t n = 0;
    bool done = false;
    io_.restart();
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), [&](const std::error_code& e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    const bool late = !finish(deadline, done, [&] { cancel(); });
    if (!ec && n == bytes.size()) return IoResult::Ok;
    // A write that finds the server gone ends the writing only: what it sent before it closed
    // (ser2net's refusal) is still there to be read.
    return failed(ec, late, "write", writeGone_);
  }

  // Appends what arrives, waiting until something does or `deadline` passes.
  IoResult readSome(std::vector<std::uint8_t>& out, SteadyClock::time_point deadline) {
    if (gone_) return IoResult::Disconnected;
    if (const auto r = readReady(out); r != IoResult::Timeout) return r;
    std::array<std::uint8_t, kChunk> chunk{};
    std::error_code ec = asio::error::timed_out;
    std::size_t n = 0;
    bool done = false;
    io_.restart();
    socket_.async_read_some(asio::buffer(chunk), [&](const std::error_code& e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    const bool late = !finish(deadline, done, [&] { cancel(); });
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    quickAck();
    if (n > 0) return IoResult::Ok;  // bytes that raced the cancel count as arrived
    return failed(ec, late, "read");
  }

  // Appends what has arrived (up to kReadyChunk bytes), without waiting; Timeout when nothing has.
  IoResult readReady(std::vector<std::uint8_t>& out) {
    if (gone_) return IoResult::Disconnected;
    std::error_code ec;
    const std::size_t ready = std::min(socket_.available(ec), kReadyChunk);
    if (ec) return failed(ec, false, "read");
    if (ready == 0) return IoResult::Timeout;
    const std::size_t at = out.size();
    out.resize(at + ready);
    const std::size_t n = socket_.read_some(asio::buffer(out.data() + at, ready), ec);
    out.resize(at + n);
    quickAck();
    if (n > 0) return IoResult::Ok;
    return failed(ec, false, "read");
  }

  void close() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    gone_ = true;
  }

 private:
  // Runs the context until the started operation completes or the deadline passes; a late one is
  // stopped with `stop` and drained. True when it completed in time.
  template <class Stop>
  bool finish(SteadyClock::time_point deadline, const bool& done, Stop stop) {
    io_.run_until(deadline);
    if (done) return true;
    stop();
    io_.restart();
    io_.run();
    return false;
  }

  // Linux delays the acknowledgement of what arrives; a server that writes a purge answer and
  // then the meter's byte separately (ser2net does) waits for it under Nagle's rule, 40 ms an
  // exchange. Asking for quick acknowledgements lasts only until the next delay, so it is asked
  // for after every read.
  void quickAck() {
#ifdef TCP_QUICKACK
    const int on = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
  }

  void cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
  }

  IoResult failed(const std::error_code& ec, bool late, const char* what) { return failed(ec, late, what, gone_); }
  IoResult failed(const std::error_code& ec, bool late, const char* what, bool& gone) {
    if (late || ec == asio::error::operation_aborted || ec == asio::error::timed_out) return IoResult::Timeout;
    if (meansGone(ec)) {
      if (!gone) traceNet(std::string(what) + ": connection lost: " + ec.message());
      gone = true;
      return IoResult::Disconnected;
    }
    traceNet(std::string(what) + ": " + ec.message());
    return IoResult::Error;
  }

  asio::io_context io_{1};
  tcp::socket socket_{io_};
  bool gone_ = false;
  bool writeGone_ = false;
};

// A serial port whose bytes travel as they are over TCP; the server owns the line settings.
class RawTcpPort : public NetPort {
 public:
  RawTcpPort(NetAddress a, const NetTimeouts& t) : address_(std::move(a)), timeouts_(t) {}

  bool open(std::int32_t) override {
    const auto deadline = SteadyClock::now() + timeouts_.open;
    if (!stream_.connect(address_, deadline)) return false;
    // ser2net refuses at once, before a word of ours: waiting briefly for it keeps our first
    // command from meeting its close, whose reset would drop the refusal unread. One still on its
    // way fails the first read.
    return !refusedFirst(deadline);
  }

  IoResult write(std::span<const std::uint8_t> bytes) override {
    const IoResult r = stream_.write(encode(bytes), writeDeadline());
    // A server that closed may have said why before it did (ser2net's refusal): still readable.
    if (r == IoResult::Disconnected) refusalLeft(writeDeadline());
    return r;
  }

  IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
    const auto deadline = SteadyClock::now() + std::max(wait, std::chrono::milliseconds{0});
    // While what came first may still be the server's refusal, none of it goes to the link.
    while (data_.size() < buffer.size() || mayBeRefusal()) {
      raw_.clear();
      const IoResult r = stream_.readSome(raw_, deadline);
      if (r == IoResult::Disconnected && refusedInUse(true)) return r;
      if (r != IoResult::Ok) return r;  // what did arrive stays for the next read, so a slow reply is not torn
      if (const IoResult d = ingest(raw_, deadline); d != IoResult::Ok) return d;
      if (refusedInUse()) return IoResult::Disconnected;
      // Bytes that carry no data (telnet commands) keep arriving without filling the buffer.
      if (data_.size() < buffer.size() && SteadyClock::now() >= deadline) return IoResult::Timeout;
    }
    std::copy_n(data_.begin(), buffer.size(), buffer.begin());
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(buffer.size()));
    return IoResult::Ok;
  }

  void purge() override {
    raw_.clear();
    stream_.readReady(raw_);
    ingest(raw_, writeDeadline());
    data_.clear();
  }

  void close() override { stream_.close(); }

  [[nodiscard]] std::size_t heldBytes() const override { return raw_.capacity() + data_.capacity(); }

 protected:
  virtual std::span<const std::uint8_t> encode(std::span<const std::uint8_t> bytes) { return bytes; }
  // Takes bytes from the server into data_; an answer it calls for must be written by `deadline`.
  virtual IoResult ingest(std::span<const std::uint8_t> raw, SteadyClock::time_point deadline) {
    (void)deadline;
    data_.insert(data_.end(), raw.begin(), raw.end());
    return IoResult::Ok;
  }

  // True once the data that came first on the connection is ser2net's refusal; the connection
  // is closed then, and the trace says so.
  // `ended`: the connection is gone, and the refusal may have been cut short: our answer to the
  // server's options can meet its close, and the reset drops what was still on its way.
  bool refusedInUse(bool ended = false) {
    // Cut short, it still takes its first word ("Port's"): a meter's reply is not mistaken for it.
    constexpr std::size_t kShortest = 6;
    if (!mayBeRefusal() || data_.size() < (ended ? kShortest : kSer2NetInUse.size())) return false;
    first_ = false;
    traceNet(where() + ": the server says the port is in use (\"" + std::string(kSer2NetInUse) + "\")");
    stream_.close();
    return true;
  }
  // Waits briefly for the server's first words, before ours; true when they are its refusal.
  bool refusedFirst(SteadyClock::time_point deadline) {
    raw_.clear();
    const auto firstWords = std::min(deadline, SteadyClock::now() + kServerFirstWords);
    const IoResult r = stream_.readSome(raw_, firstWords);
    if (r != IoResult::Ok && r != IoResult::Disconnected) return false;
    ingest(raw_, deadline);
    return refusedInUse(true);
  }
  // After a write that met the server's close: what it said before closing is still readable.
  void refusalLeft(SteadyClock::time_point deadline) {
    if (!mayBeRefusal()) return;
    raw_.clear();
    if (stream_.readReady(raw_) == IoResult::Ok) ingest(raw_, deadline);
    refusedInUse(true);
  }
  // Whether the data so far (none yet counts) begins as the refusal does; false for good after
  // the first byte that does not fit.
  bool mayBeRefusal() {
    if (!first_) return false;
    const std::size_t n = std::min(data_.size(), kSer2NetInUse.size());
    first_ = std::equal(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n), kSer2NetInUse.begin());
    return first_;
  }

  [[nodiscard]] SteadyClock::time_point writeDeadline() const { return SteadyClock::now() + timeouts_.write; }
  [[nodiscard]] std::string where() const { return address_.host + ":" + std::to_string(address_.port); }

  NetAddress address_;
  NetTimeouts timeouts_;
  Stream stream_;
  std::vector<std::uint8_t> raw_;
  std::vector<std::uint8_t> data_;
  bool first_ = true;  // no data of this connection has gone to the link yet
};

// RFC 2217: the same stream with telnet framing, and the far port set to our line settings.
class Rfc2217Port final : public RawTcpPort {
 public:
  using RawTcpPort::RawTcpPort;

  bool open(std::int32_t baud) override {
    const auto deadline = SteadyClock::now() + timeouts_.open;
    if (!stream_.connect(address_, deadline)) return false;
    // ser2net speaks first on a telnet port, and a refusal comes with its first words: they are
    // read before our options go out, which, written to a server that has closed, would bring a
    // reset that drops them unread.
    if (refusedFirst(deadline)) return false;
    if (stream_.write(client_.opening(static_cast<std::uint32_t>(baud)), deadline) != IoResult::Ok) {
      refusalLeft(deadline);  // closed as our options went
      return false;
    }
    while (!client_.settled() && !client_.refused()) {
      raw_.clear();
      // A server that keeps talking without settling is cut off at the deadline all the same.
      const bool answered = SteadyClock::now() < deadline && stream_.readSome(raw_, deadline) == IoResult::Ok &&
                            ingest(raw_, deadline) == IoResult::Ok;
      // ser2net takes the options, then refuses and closes, so that our answer to it may fail.
      if (refusedInUse(!answered)) return false;
      if (!answered) {
        traceNet(where() + ": no RFC 2217 answer to the port settings");
        return false;
      }
      // Nothing the meter sent before we were set up belongs to an exchange; what may still be the
      // start of the refusal is kept until it is or is not.
      if (!mayBeRefusal()) data_.clear();
    }
    if (client_.refused()) {
      traceNet(where() + ": the server refuses the COM-PORT-OPTION (a raw port? use tcp://)");
      return false;
    }
    if (const auto b = client_.reportedBaud(); b && *b != static_cast<std::uint32_t>(baud)) {
      traceNet(where() + ": the server keeps its port at " + std::to_string(*b) + " baud");
      return false;
    }
    return true;
  }

  void purge() override {
    RawTcpPort::purge();
    // The server holds bytes we have not seen yet; until it answers the purge, whatever arrives
    // was sent before it. Whether it answers at all is learnt on the first purge.
    const bool drop = purgeAnswered_.value_or(true);
    if (stream_.write(client_.purge(drop), writeDeadline()) != IoResult::Ok || purgeAnswered_) return;
    const auto deadline = SteadyClock::now() + timeouts_.purgeAnswer;
    while (client_.purgeAnswers() == 0 && SteadyClock::now() < deadline) {
      raw_.clear();
      if (stream_.readSome(raw_, deadline) != IoResult::Ok) break;
      ingest(raw_, deadline);
      data_.clear();
    }
    purgeAnswered_ = client_.purgeAnswers() > 0;
    if (!*purgeAnswered_) {
      traceNet("the server does not answer a purge; dropping local bytes only");
      client_.stopDropping();
    }
    data_.clear();
  }

  [[nodiscard]] std::size_t heldBytes() const override {
    return RawTcpPort::heldBytes() + escaped_.capacity() + reply_.capacity() + client_.heldBytes();
  }

 private:
  std::span<const std::uint8_t> encode(std::span<const std::uint8_t> bytes) override {
    escaped_.clear();
    telnet::appendEscaped(bytes, escaped_);
    return escaped_;
  }

  IoResult ingest(std::span<const std::uint8_t> raw, SteadyClock::time_point deadline) override {
    reply_.clear();
    client_.decode(raw, data_, reply_);
    return reply_.empty() ? IoResult::Ok : stream_.write(reply_, deadline);
  }

  telnet::Rfc2217Client client_;
  std::vector<std::uint8_t> escaped_;
  std::vector<std::uint8_t> reply_;
  std::optional<bool> purgeAnswered_;
};

}  // namespace

std::unique_ptr<NetPort> makeNetworkPort(const NetAddress& address, const NetTimeouts& timeouts) {
  switch (address.scheme) {
    case Scheme::RawTcp:
      return std::make_unique<RawTcpPort>(address, timeouts);
    case Scheme::Rfc2217:
      return std::make_unique<Rfc2217Port>(address, timeouts);
  }
  return nullptr;
}

std::unique_ptr<Transport> openNetworkPort(const std::string& path, std::int32_t baud) {
  const auto address = parseNetAddress(path);
  if (!address) {
    traceNet("not a network device path: " + path);
    return nullptr;
  }
  auto port = makeNetworkPort(*address);
  if (!port || !port->open(baud)) return nullptr;
  return port;
}

}  // namespace ZURS232::net
