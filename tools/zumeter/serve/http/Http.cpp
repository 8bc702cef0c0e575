#include "Http.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "Exit.h"

namespace zumeter::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kLinger = std::chrono::seconds(1);
constexpr auto kEvictAfter = std::chrono::seconds(1);
constexpr auto kAcceptPause = std::chrono::milliseconds(20);
constexpr std::size_t kMaxLingerBytes = std::size_t{256} * 1024;
constexpr int kStreamSendBuffer = 4096;  // the kernel doubles it

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// A connection in the server's list: the acceptor closes the one that waited longest for its
// head when all are taken, so that clients that dribble never shut out new ones.
struct Conn {
  beast::tcp_stream* stream = nullptr;
  bool waitingHead = true;
  bool evicted = false;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// Work for the meter, and the I/O thread's wait for it.
struct Job {
  std::function<Reply()> work;
  std::atomic<bool> cancelled{false};
  Reply reply;
  std::unique_ptr<asio::steady_timer> done;  // cancelled when the reply is in
};

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return {};
}

bool Request::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return sameName(h.first, name); });
}

std::string Request::param(std::string_view name) const {
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string_view part = std::string_view(query).substr(at, end - at);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string() : std::string(part.substr(eq + 1));
    at = end + 1;
  }
  return {};
}

std::optional<Reply> refusedFraming(const std::vector<Header>& headers) {
  const auto bad = [](const std::string& why) {
    auto r = errorReply(400, "bad_request", why);
    r.headers.emplace_back("Connection", "close");
    return r;
  };
  std::size_t lengths = 0;
  bool transfer = false;
  for (const auto& [k, v] : headers) {
    if (sameName(k, "Content-Length")) {
      ++lengths;
      const std::string n = trimmed(v);
      if (n.empty() || n.size() > 18 ||
          !std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); }))
        return bad("Content-Length is not a plain number");
    } else if (sameName(k, "Transfer-Encoding")) {
      if (transfer || !sameName(trimmed(v), "chunked")) return bad("the only transfer coding taken is chunked, once");
      transfer = true;
    } else if (sameName(k, "Content-Encoding") && !sameName(trimmed(v), "identity")) {
      auto r = errorReply(415, "not_supported", "a request body is taken without a content coding");
      r.headers.emplace_back("Connection", "close");
      return r;
    }
  }
  if (lengths > 1) return bad("more than one Content-Length");
  if (lengths == 1 && transfer) return bad("Content-Length beside Transfer-Encoding");
  return std::nullopt;
}

struct HttpServer::Impl {
  Handler handler;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread ioThread;
  std::list<Conn> conns;  // the I/O thread's alone
  bool stopping = false;  // the I/O thread's alone

  // The meter's workers.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> jobs;
  std::size_t admitted = 0;  // running and waiting
  bool workersEnd = false;
  std::vector<std::thread> workers;

  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return workersEnd || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // A client that went while its request waited is not served.
      if (!job->cancelled) {
        try {
          job->reply = job->work();
        } catch (...) {
          job->reply = errorReply(500, "unknown", "serve failed on this request");
        }
      }
      {
        std::lock_guard lock(m);
        --admitted;
      }
      asio::post(io, [job] { job->done->cancel(); });
    }
  }

  // A job whose client went gives up its place at once, unless a worker has it already.
  void withdraw(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(m);
    const auto it = std::find(jobs.begin(), jobs.end(), job);
    if (it == jobs.end()) return;
    jobs.erase(it);
    --admitted;
  }

  // False when kMeterWaiting are in already.
  bool admit(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(m);
    if (admitted >= kMeterWaiting || workersEnd) return false;
    ++admitted;
    jobs.push_back(job);
    cv.notify_one();
    return true;
  }

  [[nodiscard]] std::size_t open() const {
    return static_cast<std::size_t>(
        std::count_if(conns.begin(), conns.end(), [](const Conn& c) { return !c.evicted; }));
  }

  // At the limit, the connection that has waited longest for its head, and a while at least, is
  // closed to make room: clients that dribble never shut out new ones, and a burst waits in the
  // backlog rather than having its own heads cut.
  bool makeRoom() {
    const auto now = std::chrono::steady_clock::now();
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it)
      if (!it->evicted && it->waitingHead && now - it->since >= kEvictAfter &&
          (oldest == conns.end() || it->since < oldest->since))
        oldest = it;
    if (oldest == conns.end()) return false;
    beast::error_code ignored;
    oldest->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    oldest->stream->socket().close(ignored);
    oldest->evicted = true;
    return true;
  }

  awaitable<void> acceptLoop() {
    asio::steady_timer pause(io);
    while (!stopping) {
      beast::error_code ec;
      if (open() >= kMaxConnections && !makeRoom()) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (stopping) co_return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  // What a request that could not be read is told; none when it went, or was too slow.
  static std::optional<Reply> unreadable(const beast::error_code& ec, bool gotSome) {
    if (ec == http::error::header_limit) return errorReply(431, "out_of_range", "the request head is too long");
    if (ec == http::error::body_limit)
      return errorReply(413, "out_of_range", "the request body is longer than " + std::to_string(kMaxBody) + " bytes");
    if (!gotSome || ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return std::nullopt;
    return errorReply(400, "bad_request", "the request could not be read (" + ec.message() + ")");
  }

  // After a refusal, what the client still sends is read and dropped a while, so that the close
  // does not reset the connection before it has read why.
  static awaitable<void> linger(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLinger);
    std::size_t dropped = 0;
    while (!ec && dropped < kMaxLingerBytes) {
      buffer.consume(buffer.size());
      dropped += co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    }
  }

  static awaitable<bool> write(beast::tcp_stream& stream, const Reply& r, bool head, bool keepAlive, unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::content_type, r.type);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (head) res.body().clear();
    stream.expires_after(kWriteDeadline);
    beast::error_code ec;
    // Head and body in one gathered write.
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Runs a job on the workers; gives up waiting, and drops the job, when the client goes.
  awaitable<std::optional<Reply>> runOnMeter(beast::tcp_stream& stream, std::function<Reply()> work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->done = std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    if (!admit(job)) {
      auto r = errorReply(503, zudrv::ErrorKind::Busy, "the meter has as many requests as it takes; ask again");
      r.headers.emplace_back("Retry-After", "1");
      co_return r;
    }
    // A closed connection reads as readable with nothing to read.
    auto& socket = stream.socket();
    socket.async_wait(tcp::socket::wait_read, [this, job, &socket](const beast::error_code& ec) {
      char b = 0;
      if (ec || ::recv(socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        job->cancelled = true;
        withdraw(job);
        job->done->cancel();
      }
    });
    beast::error_code ec;
    co_await job->done->async_wait(asio::redirect_error(use_awaitable, ec));
    // The worker may still hold it: it ends with a post that cancels the timer again.
    beast::error_code ignored;
    socket.cancel(ignored);
    if (job->cancelled) co_return std::nullopt;
    co_return job->reply;
  }

  // Sets `gone` and calls `then` once the peer closed or reset, at once, not at the next write.
  // What a stream client sends is read and dropped, up to a bound beyond which it counts as gone:
  // it has nothing to say on a stream, and a watch that stopped at its first byte would miss the
  // close after it.
  // `ended`, set as the stream ends, keeps a handler already queued off the socket.
  struct Peer {
    bool gone = false;
    bool ended = false;
  };
  static void watchGone(tcp::socket& socket, const std::shared_ptr<Peer>& peer, std::function<void()> then,
                        std::size_t dropped = 0) {
    socket.async_wait(tcp::socket::wait_read,
                      [&socket, peer, then = std::move(then), dropped](const beast::error_code& ec) mutable {
                        if (ec == asio::error::operation_aborted || peer->ended) return;
                        std::array<char, 512> b{};
                        const auto n = ec ? -1 : ::recv(socket.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
                        if (n < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                          watchGone(socket, peer, std::move(then), dropped);
                          return;
                        }
                        dropped += n > 0 ? static_cast<std::size_t>(n) : 0;
                        if (n <= 0 || dropped > kMaxLingerBytes) {
                          peer->gone = true;
                          then();
                          return;
                        }
                        watchGone(socket, peer, std::move(then), dropped);
                      });
  }

  // The live stream: its head, then the client's events as they come, a keep-alive when none.
  awaitable<void> streamTo(beast::tcp_stream& stream, const Routed& r) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n";
    for (const auto& [k, v] : r.streamHeaders) head += k + ": " + v + "\r\n";
    head += "\r\n";
    auto wake = std::make_shared<asio::steady_timer>(io);
    auto& socket = stream.socket();
    auto peer = std::make_shared<Peer>();
    // A client dropped for not reading is cut at once, not at the end of the write it is stuck in.
    r.stream->onWake([this, weak = std::weak_ptr(wake), peer, &socket, client = std::weak_ptr(r.stream)] {
      asio::post(io, [weak, peer, &socket, client] {
        if (auto w = weak.lock()) w->cancel();
        const auto c = client.lock();
        beast::error_code ignored;
        if (!peer->ended && c && c->dropped()) socket.cancel(ignored);
      });
    });
    // The kernel's own buffer would absorb minutes of ticks for a client that stopped reading; a
    // small one leaves that to the client's queue, whose bound is in ticks.
    beast::error_code ec;
    socket.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ec);
    watchGone(socket, peer, [wake] { wake->cancel(); });
    std::string out = std::move(head);
    std::deque<std::string> events;
    while (!peer->gone && !stopping) {
      if (!r.stream->poll(events)) break;
      for (const auto& e : events) out += e;
      events.clear();
      if (out.empty()) {
        wake->expires_after(kKeepAlive);
        co_await wake->async_wait(asio::redirect_error(use_awaitable, ec));
        if (!ec) out = ": keep-alive\n\n";
        continue;
      }
      stream.expires_after(kWriteDeadline);
      co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      out.clear();
    }
    r.stream->onWake({});
    peer->ended = true;
    beast::error_code ignored;
    socket.cancel(ignored);
    if (r.streamEnded) r.streamEnded();
  }

  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    auto self = conns.insert(conns.end(), Conn{&stream});
    beast::flat_buffer buffer;
    for (;;) {
      self->waitingHead = true;
      self->since = std::chrono::steady_clock::now();
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeadBytes);
      parser.body_limit(kMaxBody);
      beast::error_code ec;
      stream.expires_after(kHeadDeadline);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      self->waitingHead = false;
      if (ec || stopping) {
        // A head that cannot be read is told why, when it came at all.
        if (auto r = unreadable(ec, buffer.size() > 0 || parser.got_some())) {
          co_await write(stream, *r, false, false, 11);
          co_await linger(stream, buffer);
        }
        break;
      }
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      if (const auto peer = stream.socket().remote_endpoint(ec); !ec) req.remote = peer.address().to_string();
      const std::string target(msg.target());
      const auto q = target.find('?');
      req.path = target.substr(0, q);
      if (q != std::string::npos) req.query = target.substr(q + 1);
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      auto refused = req.headers.size() > kMaxHeaders
                         ? std::optional(errorReply(431, "out_of_range", "the request has too many headers"))
                         : refusedFraming(req.headers);
      if (refused) {
        co_await write(stream, *refused, false, false, msg.version());
        co_await linger(stream, buffer);
        break;
      }
      if (!parser.is_done()) {
        if (sameName(req.header("Expect"), "100-continue")) {
          stream.expires_after(kWriteDeadline);
          co_await asio::async_write(stream, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25),
                                     asio::redirect_error(use_awaitable, ec));
          if (ec) break;
        }
        stream.expires_after(kBodyDeadline);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) {
          if (auto r = unreadable(ec, true)) {
            co_await write(stream, *r, false, false, msg.version());
            co_await linger(stream, buffer);
          }
          break;
        }
      }
      req.body = std::move(msg.body());
      const bool keepAlive = msg.keep_alive();
      const unsigned version = msg.version();
      Routed routed;
      try {
        routed = handler(req);
      } catch (...) {
        routed.reply = errorReply(500, "unknown", "serve failed on this request");
      }
      if (routed.stream) {
        co_await streamTo(stream, routed);
        break;
      }
      Reply reply = std::move(routed.reply);
      if (routed.meterWork) {
        auto r = co_await runOnMeter(stream, std::move(routed.meterWork));
        if (!r) break;  // the client went
        reply = std::move(*r);
      }
      if (!co_await write(stream, reply, req.method == "HEAD", keepAlive, version) || !keepAlive || stopping) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    conns.erase(self);
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) { impl_->handler = std::move(handler); }

HttpServer::~HttpServer() { stop(); }

int HttpServer::listen(const std::string& host, int port) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) throw fail::failure("cannot listen on " + host, "give an IP address, or localhost");
  const tcp::endpoint at(address, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  // A burst of connections waits in the kernel, not reset, while the I/O thread takes them.
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw fail::failure("cannot listen on " + host + ":" + std::to_string(port), "the port may be in use; try another");
  return a.local_endpoint().port();
}

void HttpServer::start() {
  for (std::size_t i = 0; i < kMeterWorkers; ++i) impl_->workers.emplace_back([this] { impl_->work(); });
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->ioThread = std::thread([this] { impl_->io.run(); });
}

void HttpServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->m);
    impl_->workersEnd = true;
    impl_->cv.notify_all();
  }
  for (auto& w : impl_->workers)
    if (w.joinable()) w.join();
  impl_->workers.clear();
  if (impl_->ioThread.joinable()) {
    asio::post(impl_->io, [this] {
      impl_->stopping = true;
      beast::error_code ignored;
      impl_->acceptor.close(ignored);
      for (auto& c : impl_->conns) {
        c.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        c.stream->socket().close(ignored);
      }
    });
    // The sessions end on their closed sockets, and the I/O thread with the last of them.
    impl_->ioThread.join();
  }
}

}  // namespace zumeter::serve
