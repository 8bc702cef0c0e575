// doctor on Windows: the Linux checks (kernel driver, device node, udev rule, group) have no
// counterpart here, so it says where to look instead.

#include <ostream>

#include "Commands.h"
#include "Exit.h"

namespace zumeter {

const char* const kDoctorHelp = "On Linux, says why a meter is not found; here it says where to look instead";

void runDoctor(Session&, const DoctorOptions&, std::ostream&) {
  throw fail::failure("zumeter doctor checks a Linux system's serial setup and has nothing to check on Windows",
                      "list the COM ports with 'zumeter ports' and try one with 'zumeter --port N find'");
}

}  // namespace zumeter
