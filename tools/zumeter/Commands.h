#pragma once
// The subcommands. Each prints its result on `out` in the session's format and reports every
// failure by throwing ToolError.

#include <iosfwd>
#include <string>

#include "Mqtt.h"
#include "Session.h"

namespace zumeter {

struct FindOptions {
  bool all = false;  // every meter that answers, not the first
};

struct SetOptions {
  std::string quantity;  // wavelength, reference, relative, hold, source, return-loss
  std::string value;
};

struct MemoryOptions {
  bool all = false;  // list empty cells too
};

struct AutoTestOptions {
  int wavelengthNumber = 1;
  bool wavelengthGiven = false;  // -w on the command line: its result must be there
  bool waitForNew = false;
};

struct WatchOptions {
  double intervalMs = 500;
  int count = 0;  // 0: until Ctrl-C
  std::string plotFile;
  MqttOptions mqtt;
};

struct DoctorOptions {
  std::string root;  // test aid: read sysfs, /dev, /proc, /etc and /run below this folder, and search nothing
};

void runFind(Session& s, const FindOptions& o, std::ostream& out);
void runPorts(Session& s, std::ostream& out);
void runRead(Session& s, std::ostream& out);
void runSet(Session& s, const SetOptions& o, std::ostream& out);
void runMemory(Session& s, const MemoryOptions& o, std::ostream& out);
void runAutoTest(Session& s, const AutoTestOptions& o, std::ostream& out);
void runWatch(Session& s, const WatchOptions& o, std::ostream& out);
// Prints its findings, then searches; throws ToolError(NoMeter) when no meter answered.
void runDoctor(Session& s, const DoctorOptions& o, std::ostream& out);
// The help line of doctor, which names what it checks on this system.
extern const char* const kDoctorHelp;

}  // namespace zumeter
