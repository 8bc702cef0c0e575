#pragma once
// Whether zumeter may redraw a line (the watch sparkline, the memory progress bar) with escape
// sequences: only on a terminal that understands them. TERM=dumb (Emacs shells, some CI logs) or no
// TERM at all gets plain lines. zumeter prints no colour, so NO_COLOR has nothing to switch off.

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace zumeter {

inline bool escapesAllowed(int fd) {
  const char* term = std::getenv("TERM");
  return ::isatty(fd) == 1 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace zumeter
