#pragma once
// The library's debug trace: lines go to a sink the host sets, nowhere by default.

#include <functional>
#include <string>
#include <string_view>

namespace ZU_RPC {
using DebugSink = std::function<void(const std::string& message, const std::string& category)>;
// An empty sink switches the trace off.
void SetDebugOutput(DebugSink sink);
}  // namespace ZU_RPC

namespace zudrv::platform {
// Builds the strings only when a sink is set, so that a trace line on a hot path costs nothing.
void trace(std::string_view message, std::string_view category = {});
bool traceEnabled();
}  // namespace zudrv::platform
