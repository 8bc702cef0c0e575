#pragma once
// What each command takes from the configuration file (Config.h). The command line wins: a value
// is taken from the file only where its option was not given.

#include <string>

#include "CliFwd.h"
#include "Config.h"

namespace zumeter {

struct Options;
struct LogOptions;
struct MqttOptions;
struct ServeOptions;
struct ScpiOptions;

// Adds --config FILE to a command that reads the file.
CLI::Option* addConfigOption(CLI::App& cmd, std::string& file);
// The file's meters become the session's devices, each with its name and the serial number it
// must have. Throws ToolError(BadArguments) when the command line names meters too, or the file
// names none.
void useConfiguredMeters(const Config& c, Options& opt);
// [mqtt]: url, user, password_file, cafile, cert, key, queue_limit (as the --mqtt... options).
void useMqttConfig(const Config& c, const CLI::App& cmd, MqttOptions& o);
// [serve]: listen, token_file, interval_ms, allow_set; then [mqtt].
void useServeConfig(const Config& c, const CLI::App& cmd, ServeOptions& o);
// The meters' min and max, as limits that name their meter's device; a limit the command line
// gives for a meter (by its key or for every meter) wins over the file's. Throws
// ToolError(BadArguments) for a file's limit in dB without --relative, or a level with it.
void useLogConfig(const Config& c, LogOptions& o);
// [scpi]: listen, allow_remote.
void useScpiConfig(const Config& c, const CLI::App& cmd, ScpiOptions& o);

}  // namespace zumeter
