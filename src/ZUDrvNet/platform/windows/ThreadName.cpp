#include "ZUDrvNet/platform/ThreadName.h"

#include <windows.h>

namespace zudrv::platform {
namespace {
// Thread descriptions came with Windows 10 1607: look the calls up, so that older systems (and
// Wine builds without them) simply have unnamed threads.
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

template <class Fn>
Fn kernelCall(const char* name) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return nullptr;
  // GetProcAddress hands back a generic function pointer; the signature is the documented one.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}
}  // namespace

std::string currentThreadName() {
  static const auto get = kernelCall<GetDescription>("GetThreadDescription");
  PWSTR wide = nullptr;
  if (!get || FAILED(get(::GetCurrentThread(), &wide)) || !wide) return {};
  std::string out;
  for (PWSTR p = wide; *p; ++p) out.push_back(*p < 128 ? static_cast<char>(*p) : '?');
  ::LocalFree(wide);
  return out;
}

void setCurrentThreadName(const std::string& name) {
  static const auto set = kernelCall<SetDescription>("SetThreadDescription");
  if (!set) return;
  const std::wstring wide(name.begin(), name.end());
  set(::GetCurrentThread(), wide.c_str());
}
}  // namespace zudrv::platform
