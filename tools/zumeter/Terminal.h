#pragma once
// Whether zumeter may redraw a line (the watch sparkline, the memory progress bar) with escape
// sequences: only on a terminal that understands them. TERM=dumb (Emacs shells, some CI logs) or no
// TERM at all gets plain lines. zumeter prints no colour, so NO_COLOR has nothing to switch off.

#include <unistd.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace zumeter
