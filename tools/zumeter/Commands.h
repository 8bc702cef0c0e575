#pragma once
// The subcommands. Each prints its result on `out` in the session's format and reports every
// failure by throwing ToolError.

#include <chrono>
#include <iosfwd>
#include <string>

#include "Session.h"
#include "mqtt/Mqtt.h"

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

// What the commands show of one meter, for serve too; failures are noted in `res`, or thrown as
// ToolError where the command ends at once.
class Results;
Record identityRecord(Session& s, std::size_t i, Results& res);                   // find
Record liveValues(zudrv::Meter& m, Results& res);                                 // read
Record setValue(zudrv::Meter& m, const SetOptions& o);                            // set, the value read back
Record autoTestResults(zudrv::Meter& m, const AutoTestOptions& o, Results& res);  // autotest
struct MemoryListing {
  json summary;  // count, used, complete, error
  json cells = json::array();
  std::string headline;
};
MemoryListing memoryListing(const zudrv::Memory& memory, const MemoryOptions& o, Results& res);
json memoryJson(const MemoryListing& l);  // the object of --json memory for one meter
Table memoryTable(const json& cells);     // the rows of the table and CSV
// One row of --json watch, its time_s counted from `start`.
json watchRowJson(const zudrv::Watch::Row& r, std::chrono::steady_clock::time_point start, Results& res);

}  // namespace zumeter
