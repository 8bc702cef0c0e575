#include "ZUDrvNet/platform/Trace.h"

#include <memory>
#include <mutex>

namespace {
struct SinkHolder {
  std::mutex m;
  std::shared_ptr<const ZU_RPC::DebugSink> sink;
};
// Never destroyed: the timer's worker may trace while the process exits.
SinkHolder& holder() {
  static auto* h = new SinkHolder;
  return *h;
}
}  // namespace

namespace ZU_RPC {
void SetDebugOutput(DebugSink sink) {
  auto& h = holder();
  std::lock_guard lock(h.m);
  h.sink = sink ? std::make_shared<const DebugSink>(std::move(sink)) : nullptr;
}
}  // namespace ZU_RPC

namespace zudrv::platform {
bool traceEnabled() {
  auto& h = holder();
  std::lock_guard lock(h.m);
  return h.sink != nullptr;
}

void trace(std::string_view message, std::string_view category) {
  std::shared_ptr<const ZU_RPC::DebugSink> sink;
  {
    auto& h = holder();
    std::lock_guard lock(h.m);
    sink = h.sink;
  }
  // A failing sink must not break the exchange that traced.
  if (sink) try {
      (*sink)(std::string(message), std::string(category));
    } catch (...) {
    }
}
}  // namespace zudrv::platform
