#pragma once
// Captures of the serial ports' traffic, for a host: every call the library makes on a serial
// device, with its time, one event a line in a text file (docs/capture-format.md), and the ports
// served back from such a file. capture/Recording.h and capture/Replay.h hold the machinery.

#include <optional>
#include <string>

namespace ZURS232 {

// Records the traffic of every serial port to `file` from now on: each port's transport is wrapped
// in a recording one, and a search probes one port after the other, as the file has them. Call it
// after setting device paths and transports and before the meter search. False (and `error`, when
// given) when the file cannot be written.
bool EnableRecording(const std::string& file, std::string* error = nullptr);
// Why the capture file stopped taking lines (a full disk); empty while each line was written.
// Tells of the file of the last EnableRecording, also after DisableRecording.
std::optional<std::string> RecordingProblem();
// Puts the ports' transports back and closes the file once no recorded device is open any more.
void DisableRecording();

// Serves every serial port from the session recorded in `file`: each port's transport becomes the
// session, and the ports open in the order the recording opened them. False (and `error`) when the
// file is unusable.
bool EnableReplay(const std::string& file, std::string* error = nullptr);
// After the run: empty when the library did what the recording holds, otherwise what differed.
std::optional<std::string> ReplayReport();
// Puts the device paths back and forgets the sessions.
void DisableReplay();

}  // namespace ZURS232
