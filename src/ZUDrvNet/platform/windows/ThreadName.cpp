#include "ZUDrvNet/platform/ThreadName.h"

#include <windows.h>

namespace zudrv::platform {
std::string currentThreadName() {
  PWSTR wide = nullptr;
  if (FAILED(GetThreadDescription(GetCurrentThread(), &wide)) || !wide) return {};
  std::string out;
  for (PWSTR p = wide; *p; ++p) out.push_back(*p < 128 ? static_cast<char>(*p) : '?');
  LocalFree(wide);
  return out;
}

void setCurrentThreadName(const std::string& name) {
  std::wstring wide(name.begin(), name.end());
  SetThreadDescription(GetCurrentThread(), wide.c_str());
}
}  // namespace zudrv::platform
