#pragma once
// A settings PUT's body, read as zumeter set's options.

#include <optional>
#include <string>

#include "Commands.h"

namespace zumeter::serve {

// The body of a PUT as zumeter set's options; empty for a body that does not fit.
std::optional<SetOptions> setOptions(const std::string& what, const std::string& body);
// What to give instead, for an error.
std::string setHint(const std::string& what);

}  // namespace zumeter::serve
