#pragma once
// serve's HTTP/1.1 server, over Boost.Beast: every connection is a coroutine on one I/O thread, so
// that a client that sends slowly or never reads holds a socket and a few kilobytes, not a thread.
// Each request head must come whole within a deadline; bodies, heads and header counts are bounded
// and framing that two readers could take two ways is refused. Requests that must talk to the
// meter run on a few workers beside the I/O thread, bounded in number, and are dropped when their
// client goes before they start.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Fanout.h"
#include "Reply.h"

namespace zumeter::serve {

constexpr std::size_t kMaxBody = 4096;                         // a request body, whatever its transfer coding
constexpr std::size_t kMaxHeadBytes = std::size_t{16} * 1024;  // the request line and its headers
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxConnections = 512;
constexpr std::size_t kMeterWorkers = 2;                 // requests that talk to the meter, at once
constexpr std::size_t kMeterWaiting = 8;                 // those, running and waiting; beyond, 503
constexpr auto kHeadDeadline = std::chrono::seconds(5);  // for the whole head, and for an idle keep-alive
constexpr auto kBodyDeadline = std::chrono::seconds(5);
constexpr auto kKeepAlive = std::chrono::seconds(10);      // a comment on a quiet stream
constexpr auto kWriteDeadline = std::chrono::seconds(10);  // a reply, or one batch of stream events

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;
  std::string path;   // before '?', as sent
  std::string query;  // after '?'
  std::vector<Header> headers;
  std::string body;
  std::string remote;  // the client's address, for the login throttle

  // The first header of that name (any case); empty when there is none.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  // A query parameter's value, as sent; empty when there is none.
  [[nodiscard]] std::string param(std::string_view name) const;
};

// What a route makes of a request: a reply now, work for the meter, or a stream.
struct Routed {
  Reply reply;
  std::function<Reply()> meterWork;  // when set, run off the I/O thread and its reply sent
  std::shared_ptr<Client> stream;    // when set, the connection becomes this client's stream
  std::vector<Header> streamHeaders;
  std::function<void()> streamEnded;
};

// A head whose framing or coding serve does not take, as the reply that refuses it; none for a
// head that is fine. Two Content-Length, one that is not a plain number, Content-Length beside
// Transfer-Encoding, a transfer coding other than chunked: 400. A body in a content coding: 415.
std::optional<Reply> refusedFraming(const std::vector<Header>& headers);

class HttpServer {
 public:
  using Handler = std::function<Routed(const Request&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host:port (port 0: a free one) and returns the port; throws ToolError.
  int listen(const std::string& host, int port);
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zumeter::serve
