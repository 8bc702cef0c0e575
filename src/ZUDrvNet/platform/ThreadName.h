#pragma once
#include <string>

namespace zudrv::platform {
// The name the system knows the calling thread by; may be empty.
std::string currentThreadName();
// Names the calling thread (truncated to what the system allows).
void setCurrentThreadName(const std::string& name);
}  // namespace zudrv::platform
