#pragma once
// The library's debug trace: lines go to a sink the host sets, nowhere by default.

#include <functional>
#include <string>

namespace ZU_RPC {
using DebugSink = std::function<void(const std::string& message, const std::string& category)>;
// An empty sink switches the trace off.
void SetDebugOutput(DebugSink sink);
}  // namespace ZU_RPC

namespace zudrv::platform {
void trace(const std::string& message, const std::string& category = {});
bool traceEnabled();
}  // namespace zudrv::platform
