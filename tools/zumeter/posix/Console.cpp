#include "Console.h"

#include <unistd.h>

namespace zumeter {

// Arguments and terminals carry the bytes as given.
std::vector<std::string> utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }
void utf8Console() {}
void restoreConsole() {}
bool aloneOnConsole() { return false; }
void waitForKey() {}
bool consoleTakesEscapes(int fd) { return ::isatty(fd) == 1; }

}  // namespace zumeter
