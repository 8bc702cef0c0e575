/*
 * Sets and reads the calling thread's name through pthreads; a failed read gives an empty string.
 */
#include "ZUDrvNet/platform/ThreadName.h"

#include <pthread.h>

namespace zudrv::platform {
std::string currentThreadName() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

void setCurrentThreadName(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.substr(0, 63).c_str());
#else
  // A longer name would be refused with ERANGE, not shortened.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());  // Linux allows 15 characters
#endif
}
}  // namespace zudrv::platform
