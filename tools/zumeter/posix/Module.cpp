/*
 * Finds a shared object in one of two folders relative to the running program, loads it and
 * returns the address of one named symbol, or nullptr with the reason in `why`.
 */
#include "posix/Module.h"

#include <dlfcn.h>
#include <unistd.h>

namespace zumeter {

namespace {

std::string exeFolder() {
  char buf[4096];
  // readlink writes no terminating zero, so the string below is built from the length it returns.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  const std::string exe(buf, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

void* moduleEntry(const char* kind, const char* file, const char* entry, std::string& why) {
  const std::string folder = exeFolder();
  const std::string places[] = {folder + "/" + file, folder + "/" ZUMETER_MODULE_DIR "/" + file};
  for (const auto& place : places) {
    // Only an absent file moves the search on; one that exists but fails to load or lacks the
    // entry ends it, so `why` describes that file.
    if (::access(place.c_str(), F_OK) != 0) continue;
    void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      why = std::string("the ") + kind + " module does not load: " + (error ? error : place);
      return nullptr;
    }
    void* symbol = ::dlsym(handle, entry);
    if (symbol == nullptr) why = std::string("the ") + kind + " module " + place + " is of another build of zumeter";
    return symbol;
  }
  why = std::string("no ") + kind + " module (" + file + ") in " + folder + " or " + folder + "/" ZUMETER_MODULE_DIR;
  return nullptr;
}

}  // namespace zumeter
