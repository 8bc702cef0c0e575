#pragma once
// IEEE 488.2 program messages as scpi reads them: a line split into program message units, their
// headers matched against the command patterns, their parameters read as numbers with units,
// mnemonics, strings and blocks. No I/O: it is tested by a table and fuzzed (fuzz/targets/).
//
// Written by hand: no Debian library parses SCPI program messages (the SCPI parsers that exist are
// instrument firmware libraries, none packaged), and what a meter needs of 488.2 is small.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zumeter::scpi {

// The SCPI error numbers this face queues; their texts are errorText's.
enum Code : int {
  kNoError = 0,
  kCommandError = -100,
  kSyntaxError = -102,
  kParameterNotAllowed = -108,
  kMissingParameter = -109,
  kUndefinedHeader = -113,
  kDataOutOfRange = -222,
  kIllegalParameterValue = -224,
  kDataCorruptOrStale = -230,
  kHardwareError = -240,
  kHardwareMissing = -241,
  kQueueOverflow = -350,
  kInputBufferOverrun = -363,
  kQueryInterrupted = -410,
  kQueryUnterminated = -420,
};
// "Syntax error" for -102; "" for a number not in the list.
std::string_view errorText(int code);

// The longest program message taken; a longer one is -363 and is dropped up to its terminator.
constexpr std::size_t kMaxLine = 4096;

struct Parameter {
  enum class Kind { Number, Mnemonic, String, Block };
  Kind kind = Kind::Mnemonic;
  double number = 0;  // Number: the value as written, before its unit
  std::string text;   // Number: its unit suffix, upper case ("NM", "DBM", "" for none); Mnemonic: upper case;
                      // String and Block: the contents
};

struct Unit {
  std::vector<std::string> header;  // the mnemonics, upper case, each with its numeric suffix ("SENS", "POW2")
  bool common = false;              // *IDN? and the like: header holds "*IDN"
  bool absolute = false;            // written with a leading colon
  bool query = false;
  std::vector<Parameter> parameters;
};

struct Message {
  std::vector<Unit> units;  // those read before any error
  int error = kNoError;     // the first error, which ends the message
  std::string detail;       // what it was about, for SYST:ERR?
};

// One program message, without its terminator (a trailing \r is taken as part of it and dropped).
Message parse(std::string_view line);

// A header pattern as the command table writes it: "MEASure[:SCALar]:POWer[:DC]", upper case for
// the short form, [..] for an optional node. Any node may carry the numeric suffix 1, as this meter
// has one of each thing. Common commands match as written, case aside.
bool matches(std::string_view pattern, const std::vector<std::string>& header);

// A number with its suffix in `base` units ("W", "M", "HZ"), SI prefixes allowed (MW, UM, NM, MA
// for mega); a number without suffix is in `plain`, a factor on the base (1e-9 for nm given as
// metres). Empty for any other suffix.
std::optional<double> inUnits(const Parameter& p, std::string_view base, double plain = 1);

// The definite-length block 488.2 gives a long answer: #<digits of length><length><bytes>.
std::string block(std::string_view bytes);

// Reads and frames a connection's bytes into program messages, a line at a time, with the
// terminator \n (\r\n too), bounded by kMaxLine.
class LineReader {
 public:
  // The next complete line from what was fed, if any; `overrun` tells that one or more bytes of a
  // line over the bound were dropped (that line is not returned).
  struct Line {
    std::string text;
    bool overrun = false;
  };
  // Takes up to `bytes`; call next() until it is empty before feeding more.
  void feed(std::string_view bytes);
  std::optional<Line> next();
  // Whether a message has begun that no terminator has ended.
  [[nodiscard]] bool partial() const { return !pending_.empty() || dropping_; }

 private:
  std::string pending_;
  std::string input_;
  std::size_t at_ = 0;
  bool dropping_ = false;
};

}  // namespace zumeter::scpi
