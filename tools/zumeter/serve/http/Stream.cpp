#include "Server.h"

namespace zumeter::serve {

Reply Server::stream(Routed& out) {
  // Where each meter stands, before its ticks; read as the client joins, so that no change of
  // state falls between what it is told first and what is published after.
  auto client = fanout_.join([this] {
    std::vector<std::string> first;
    for (auto& c : channels_)
      first.push_back("event: link\ndata: " + json{{"key", c->key}, {"link", linkName(c->link)}}.dump() + "\n\n");
    return first;
  });
  if (!client) return errorReply(503, zudrv::ErrorKind::Busy, "too many stream clients");
  out.stream = client;
  out.streamHeaders = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
  out.streamEnded = [this, client] { fanout_.leave(client); };
  return {};
}

}  // namespace zumeter::serve
