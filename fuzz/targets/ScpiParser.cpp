// zumeter scpi's parser over fuzzed connection bytes: framed into lines, each parsed and its
// parameters read in the units the commands take; none may read outside its input or grow it.

#include <string_view>

#include "FuzzTargets.h"
#include "scpi/Parser.h"

namespace zufuzz {

int ScpiParser(const std::uint8_t* data, std::size_t size) {
  using namespace zumeter::scpi;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LineReader reader;
  // In two pieces, as a connection may bring them.
  for (const auto part : {bytes.substr(0, size / 2), bytes.substr(size / 2)}) {
    reader.feed(part);
    while (auto line = reader.next()) {
      if (line->text.size() > kMaxLine) __builtin_trap();
      const Message m = parse(line->text);
      for (const auto& u : m.units) {
        (void)matches("[SENSe]:CORRection:WAVelength", u.header);
        for (const auto& p : u.parameters) {
          (void)inUnits(p, "M", 1e-9);
          (void)inUnits(p, "W");
          (void)block(p.text);
        }
      }
    }
  }
  return 0;
}

}  // namespace zufuzz
