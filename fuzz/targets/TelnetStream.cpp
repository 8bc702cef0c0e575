// The RFC 2217 client's decoder over a fuzzed server stream: commands, sub-negotiations and
// escapes split at fuzzed points, with purges pending. Bytes from the server are untrusted: the
// decoder must stay within what it was given (data never longer than the input, answers bounded)
// and give the same data however the stream is split.

#include <vector>

#include "ZUDrvNet/ports/net/Telnet.h"
#include "targets/FuzzTargets.h"
#include "targets/Harness.h"

namespace zufuzz {

int TelnetStream(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // From the back: how many purges are pending and where the stream is split.
  const int purges = in.back() % 3;
  const std::size_t split = in.remaining() == 0 ? 0 : in.back16() % (in.remaining() + 1);
  std::vector<std::uint8_t> stream;
  while (!in.empty()) stream.push_back(in.front());

  auto run = [&](std::size_t cut, std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& reply) {
    ZURS232::net::telnet::Rfc2217Client client;
    (void)client.opening(9600);
    for (int i = 0; i < purges; ++i) (void)client.purge(true);
    const std::span<const std::uint8_t> all(stream);
    client.decode(all.first(cut), out, reply);
    client.decode(all.subspan(cut), out, reply);
  };
  std::vector<std::uint8_t> whole;
  std::vector<std::uint8_t> wholeReply;
  run(stream.size(), whole, wholeReply);
  std::vector<std::uint8_t> parts;
  std::vector<std::uint8_t> partsReply;
  run(std::min(split, stream.size()), parts, partsReply);

  if (whole.size() > stream.size()) finding("telnet: more data out than bytes in");
  // Each answer (three bytes) needs a command of three bytes in, and each option is refused a few times only.
  if (wholeReply.size() > stream.size()) finding("telnet: answers longer than the input");
  if (whole != parts || wholeReply != partsReply) finding("telnet: the result depends on where the stream is split");
  return 0;
}

}  // namespace zufuzz
