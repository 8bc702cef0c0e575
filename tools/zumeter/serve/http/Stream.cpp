#include "Server.h"

namespace zumeter::serve {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(10);

}  // namespace

void Server::stream(httplib::Response& res) {
  // Where each meter stands, before its ticks; read as the client joins, so that no change of
  // state falls between what it is told first and what is published after.
  auto client = fanout_.join([this] {
    std::vector<std::string> first;
    for (auto& c : channels_)
      first.push_back("event: link\ndata: " + json{{"key", c->key}, {"link", linkName(c->link)}}.dump() + "\n\n");
    return first;
  });
  if (!client) return send(res, errorReply(503, zudrv::ErrorKind::Busy, "too many stream clients"));
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [client](std::size_t, httplib::DataSink& sink) {
        std::deque<std::string> events;
        if (!client->take(events, kKeepAlive)) return false;
        if (events.empty()) return sink.write(": keep-alive\n\n", 14);
        for (const auto& e : events)
          if (!sink.write(e.data(), e.size())) return false;
        return true;
      },
      [this, client](bool) { fanout_.leave(client); });
}

}  // namespace zumeter::serve
