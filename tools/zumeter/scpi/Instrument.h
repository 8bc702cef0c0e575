#pragma once
// One connection's instrument: its error queue, its 488.2 status registers and its power unit, and
// the commands it runs on the meter of its port (docs/scpi.md has the table).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Channel.h"
#include "Parser.h"

namespace zumeter::scpi {

constexpr std::size_t kMaxErrors = 16;          // a full queue ends with -350
constexpr std::size_t kMaxAnswer = 4U << 20U;   // the answers of one message, beyond which -410
constexpr const char* kNotANumber = "9.91E37";  // SCPI's not-a-number, for a reading the meter did not give

class Instrument {
 public:
  explicit Instrument(Channel& c) : c_(c) {}
  // Runs one program message; the answers of its queries, joined by ';' and ended by '\n', or
  // empty when it held none.
  std::string run(std::string_view line);
  // Tells the instrument what the connection's reader found.
  void error(int code, const std::string& detail = {});
  // *STB?'s message-available bit: answers are waiting to be read.
  void answersWaiting(bool waiting) { waiting_ = waiting; }

 private:
  struct Queued {
    int code;
    std::string detail;
  };
  struct Context;
  void execute(const Unit& u, std::vector<std::string>& answers);
  [[nodiscard]] std::uint8_t statusByte() const;

  Channel& c_;
  std::deque<Queued> errors_;
  std::uint8_t esr_ = 0x80;  // power on
  std::uint8_t ese_ = 0;
  std::uint8_t sre_ = 0;
  bool watts_ = true;
  bool waiting_ = false;
  std::optional<double> lastDbm_;  // INIT's or READ's reading, for FETC
  std::vector<std::string> path_;  // the header path a following unit of the message starts from
};

}  // namespace zumeter::scpi
