#pragma once
// The tool's configuration file (TOML): the meters by name, and a table per command that reads one
// ([serve], [log], [scpi]) and for MQTT. The file is outside input: every problem is a ToolError
// (BadArguments) that names the file, the line and the key, and nothing in it is taken unchecked.
//
//   [[meter]]
//   name = "bench-a"          # the meter's key (URLs, topics, metrics) and label
//   device = "/dev/ttyUSB0"   # as --device takes it
//   serial = 4660             # optional: the serial number the meter must have
//   min = "-13dBm"            # optional: log's limits for this meter, a number in dBm or a
//   max = -10                 #   string with its unit ("0.05mW", "-3dB" for --relative)
//
//   [serve]
//   listen = "0.0.0.0:8080"
//
//   [mqtt]
//   url = "mqtt://broker/lab"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zumeter {

// A limit of a meter in the file, as log takes it.
struct ConfiguredLimit {
  double level = 0;   // dBm, or dB when `db`
  bool db = false;    // a limit against the reference, for log --relative
  std::string where;  // "FILE:LINE: key meter[1].min", for messages
};

// One meter of the file.
struct ConfiguredMeter {
  std::string name;  // letters, digits, '-', '_', '.'; unique in the file
  std::string device;
  std::optional<std::uint32_t> serial;
  std::optional<ConfiguredLimit> min, max;
  int line = 0;  // where its table starts, for messages
};

// A table of plain values ([serve], [mqtt], ...): each command takes the keys it knows with the
// getters and refuses the rest with allowOnly, so that a misspelt key is an error and not ignored.
class ConfigTable {
 public:
  using Value = std::variant<std::string, std::int64_t, double, bool>;
  struct Entry {
    Value value;
    int line = 0;
  };

  ConfigTable() = default;
  ConfigTable(std::string file, std::string name, std::map<std::string, Entry, std::less<>> entries)
      : file_(std::move(file)), name_(std::move(name)), entries_(std::move(entries)) {}

  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] bool has(std::string_view key) const { return entries_.find(key) != entries_.end(); }
  // Each absent when the key is; throws when it holds another type or is out of range.
  [[nodiscard]] std::optional<std::string> text(std::string_view key) const;
  [[nodiscard]] std::optional<std::int64_t> whole(std::string_view key, std::int64_t min, std::int64_t max) const;
  // A whole number is taken as a number too ("500" for 500.0).
  [[nodiscard]] std::optional<double> number(std::string_view key, double min, double max) const;
  [[nodiscard]] std::optional<bool> flag(std::string_view key) const;
  // Throws for the first key that is not among `known`.
  void allowOnly(std::initializer_list<std::string_view> known) const;
  // "FILE:LINE: key serve.listen: PROBLEM", as every problem of the file is told.
  [[nodiscard]] std::string where(std::string_view key) const;

 private:
  [[noreturn]] void wrong(std::string_view key, const std::string& problem) const;

  std::string file_;
  std::string name_;
  std::map<std::string, Entry, std::less<>> entries_;
};

struct Config {
  std::string file;
  std::vector<ConfiguredMeter> meters;
  // A table for each of kConfigTables; empty where the file has none.
  std::map<std::string, ConfigTable, std::less<>> tables;
  // The table by name (one of kConfigTables); an empty one where the file has none.
  [[nodiscard]] const ConfigTable& table(std::string_view name) const;
};

// The top-level tables a file may hold besides [[meter]].
inline constexpr std::string_view kConfigTables[] = {"serve", "log", "scpi", "mqtt"};
// A bound on the file, far above any real one: the whole of it is read before parsing.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Reads and checks FILE; throws ToolError(BadArguments) naming FILE, the line and the key.
Config loadConfig(const std::string& file);
// The same for text already read; `file` names it in the messages.
Config parseConfig(std::string_view text, const std::string& file);

}  // namespace zumeter
