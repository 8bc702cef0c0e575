#pragma once
// Modules of zumeter (the PNG plot, MQTT): shared objects opened only by the runs that need them,
// so that no other run pays for the libraries behind them at start.

#include <string>

namespace zumeter {

// The entry `entry` of the module `file` (the `kind` module, as messages name it), looked for beside the program (a
// build tree), then in the module folder of an install (ZUMETER_MODULE_DIR, relative to the program's folder); the
// module stays open for the rest of the run. nullptr with `why` set when it is absent, does not
// load, or lacks the entry (another build's).
void* moduleEntry(const char* kind, const char* file, const char* entry, std::string& why);

}  // namespace zumeter
