#pragma once
// Whether zumeter may redraw a line (the watch sparkline, the memory progress bar) with escape
// sequences: only on a terminal that understands them. TERM=dumb (Emacs shells, some CI logs) or no
// TERM at all gets plain lines. zumeter prints no colour, so NO_COLOR has nothing to switch off.

#include <unistd.h>
#ifndef _WIN32
#include <sys/ioctl.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Console.h"

namespace zumeter {

inline bool escapesAllowed(int fd) {
  const char* term = std::getenv("TERM");
#ifdef _WIN32
  // A Windows console sets no TERM; one in virtual terminal mode takes the sequences.
  return consoleTakesEscapes(fd) && (term == nullptr || std::strcmp(term, "dumb") != 0);
#else
  return ::isatty(fd) == 1 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
#endif
}

// The terminal's width in columns, 0 when fd is none or does not say.
inline std::size_t terminalColumns(int fd) {
#ifdef _WIN32
  return consoleColumns(fd);
#else
  winsize w{};
  return ::ioctl(fd, TIOCGWINSZ, &w) == 0 ? w.ws_col : 0;
#endif
}

// As many of `fields`, in their order, as fit in `columns` - 1 (so that the cursor stays on the
// line), two spaces apart; at least the first, cut to fit. A line that wraps would leave a piece of
// itself above each row it is redrawn under.
inline std::string fittedFields(const std::vector<std::string>& fields, std::size_t columns) {
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  std::string line;
  for (const auto& f : fields) {
    const std::size_t more = (line.empty() ? 0 : 2) + f.size();
    if (line.size() + more > room) break;
    line += (line.empty() ? "" : "  ") + f;
  }
  if (line.empty() && !fields.empty()) line = fields.front().substr(0, room);
  return line;
}

}  // namespace zumeter
