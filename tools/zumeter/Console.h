#pragma once
// The command line and the console in UTF-8, the encoding of every string in zumeter, whatever
// code pages the system has.

#include <cstddef>
#include <string>
#include <vector>

namespace zumeter {

// The arguments as UTF-8. On Windows they come from the wide command line, so that a name outside
// the ANSI code page arrives as typed also where the manifest's UTF-8 code page is not honoured
// (before Windows 10 version 1903).
std::vector<std::string> utf8Arguments(int argc, char** argv);
// The console shows what zumeter writes as UTF-8 (sparkline, non-ASCII names), its own output
// code page given back when the process ends; elsewhere nothing to do.
void utf8Console();
void restoreConsole();
// Windows: whether this process is the only one on its console, as when Explorer started it in a
// window of its own that closes as it ends; elsewhere false.
bool aloneOnConsole();
// Asks for a key on the console and waits for it.
void waitForKey();
// Whether `fd` is a console that takes escape sequences (Windows: one whose virtual terminal
// mode utf8Console() could switch on); elsewhere whether it is a terminal.
bool consoleTakesEscapes(int fd);
#ifdef _WIN32
// The console window's width in columns; 0 when fd is no console.
std::size_t consoleColumns(int fd);
#endif

// How much of `n` bytes of UTF-8 can go to the console now: all but a sequence cut short at the
// end, which waits for its rest. Bytes that are no UTF-8 go as they are.
inline std::size_t utf8Whole(const char* p, std::size_t n) {
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto b = static_cast<unsigned char>(p[n - k]);
    if ((b & 0xC0) == 0x80) continue;     // a continuation byte: look further back
    if (b < 0xC0 || b >= 0xF8) return n;  // ASCII, or a byte that begins no sequence
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return need > k ? n - k : n;
  }
  return n;
}

}  // namespace zumeter
