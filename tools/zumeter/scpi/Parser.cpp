/*
 * Cuts a connection's bytes into lines, parses a line into units with typed parameters, and gives
 * the helpers that match headers, scale numbers and frame blocks. Bytes go through
 * LineReader::feed and next to become a line; parse hands that line to a Reader, whose single
 * cursor moves forward through units, headers and parameters. The first error stops the parse and
 * is returned in the Message as a code and a detail rather than thrown. Patterns and units are not
 * looked at while parsing: matches and inUnits are applied to the parsed result. Only LineReader
 * keeps state between calls.
 */
#include "Parser.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace zumeter::scpi {

namespace {

// The cast matters: the cctype functions are undefined for a negative char, which bytes from 0x80
// up are where char is signed.
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
// 488.2 white space: any control byte but the terminator, and the space.
bool isSpace(char c) { return (c >= 0 && c <= 32 && c != '\n') || c == 127; }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Shown in a SYST:ERR? detail: printable, and short enough to quote.
std::string shown(std::string_view s) {
  std::string out;
  // A double quote is replaced as well as control and non-ASCII bytes, since it would end the
  // quoted text the detail is put in.
  for (char c : s.substr(0, 40)) out += (c >= 32 && c < 127 && c != '"') ? c : '?';
  if (s.size() > 40) out += "...";
  return out;
}

// A recursive-descent reader over a borrowed view, good for one run(). Each method starts at at_
// and leaves it just after what it took; results are copied into strings, so a Message does not
// depend on the line.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Message run() {
    Message m;
    skipSpace();
    while (at_ < s_.size()) {
      if (peek() == ';') {  // an empty unit, as a trailing ';' leaves
        ++at_;
        skipSpace();
        continue;
      }
      Unit u;
      const std::size_t begin = at_;
      if (int e = unit(u); e != kNoError) {
        m.error = e;
        // The detail starts at the beginning of the failing unit, not at the byte that failed, so
        // the header is shown with it.
        m.detail = shown(s_.substr(begin));
        return m;
      }
      m.units.push_back(std::move(u));
      skipSpace();
      if (at_ < s_.size()) {
        // A unit stops at the first thing it cannot continue with, so leftovers show up here: in
        // "A 1 2" the 2 follows no comma and gives -102 with detail "2".
        if (peek() != ';') {
          m.error = kSyntaxError;
          m.detail = shown(s_.substr(at_));
          return m;
        }
        ++at_;
        skipSpace();
      }
    }
    return m;
  }

 private:
  // Past the end this gives '\0', so lookahead needs no bounds check. A NUL byte in the input
  // looks the same and counts as white space, hence the loops that also ask more().
  [[nodiscard]] char peek(std::size_t ahead = 0) const { return at_ + ahead < s_.size() ? s_[at_ + ahead] : '\0'; }
  [[nodiscard]] bool more() const { return at_ < s_.size(); }
  void skipSpace() {
    while (more() && isSpace(peek())) ++at_;
  }

  // Empty when the next byte is not a letter, with the cursor unmoved; in a header the callers
  // turn that into -100.
  std::string mnemonic() {
    std::string m;
    if (!isAlpha(peek())) return m;
    while (more() && (isAlpha(peek()) || isDigit(peek()) || peek() == '_')) m += upper(s_[at_++]);
    return m;
  }

  int unit(Unit& u) {
    if (peek() == '*') {
      ++at_;
      const std::string m = mnemonic();
      if (m.empty()) return kCommandError;
      u.common = true;
      u.header.push_back("*" + m);
    } else {
      if (peek() == ':') {
        u.absolute = true;
        ++at_;
      }
      for (;;) {
        const std::string m = mnemonic();
        if (m.empty()) return kCommandError;
        u.header.push_back(m);
        if (peek() != ':') break;
        ++at_;
      }
    }
    if (peek() == '?') {
      u.query = true;
      ++at_;
    }
    if (!more() || peek() == ';') return kNoError;
    // Parameters must be set off by white space: "*IDN!" is refused here with -100.
    if (!isSpace(peek())) return kCommandError;
    skipSpace();
    if (!more() || peek() == ';') return kNoError;
    for (;;) {
      Parameter p;
      // After a comma a parameter is required, so "A 1," fails with -102 in parameter() at the end
      // of input.
      if (int e = parameter(p); e != kNoError) return e;
      u.parameters.push_back(std::move(p));
      skipSpace();
      if (peek() != ',') break;
      ++at_;
      skipSpace();
    }
    return kNoError;
  }

  int parameter(Parameter& p) {
    const char c = peek();
    if (c == '"' || c == '\'') return quoted(p);
    if (c == '#') return definiteBlock(p);
    if (isAlpha(c)) {
      p.kind = Parameter::Kind::Mnemonic;
      p.text = mnemonic();
      return kNoError;
    }
    if (isDigit(c) || c == '+' || c == '-' || c == '.') return number(p);
    return kSyntaxError;
  }

  int quoted(Parameter& p) {
    const char q = s_[at_++];
    p.kind = Parameter::Kind::String;
    for (;;) {
      if (!more()) return kSyntaxError;
      const char c = s_[at_++];
      if (c == q) {
        if (peek() != q) return kNoError;
        ++at_;  // a doubled quote stands for one
      }
      p.text += c;
    }
  }

  int definiteBlock(Parameter& p) {
    ++at_;
    if (!isDigit(peek()) || peek() == '0') return kSyntaxError;  // #0 (indefinite) runs to the end: not taken
    const int digits = peek() - '0';
    ++at_;
    std::size_t length = 0;
    for (int i = 0; i < digits; ++i) {
      if (!isDigit(peek())) return kSyntaxError;
      // Cannot overflow: the leading digit allows at most nine length digits, so the length stays
      // below 1e9.
      length = length * 10 + static_cast<std::size_t>(peek() - '0');
      ++at_;
    }
    // Compared with what remains rather than by adding to at_. The contents are then taken by
    // count, so a ';' or quote among them ends nothing.
    if (length > s_.size() - at_) return kSyntaxError;
    p.kind = Parameter::Kind::Block;
    p.text = std::string(s_.substr(at_, length));
    at_ += length;
    return kNoError;
  }

  int number(Parameter& p) {
    const std::size_t begin = at_;
    if (peek() == '+' || peek() == '-') ++at_;
    std::size_t digits = 0;
    while (isDigit(peek())) ++at_, ++digits;
    if (peek() == '.') {
      ++at_;
      while (isDigit(peek())) ++at_, ++digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "+" do
    // not.
    if (digits == 0) return kSyntaxError;
    // An exponent, unless the E begins a suffix (1E-6W has one, 5EX... is no such thing here).
    if ((peek() == 'E' || peek() == 'e') &&
        (isDigit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && isDigit(peek(2))))) {
      at_ += 2;
      while (isDigit(peek())) ++at_;
    }
    const std::string text(s_.substr(begin, at_ - begin));
    p.kind = Parameter::Kind::Number;
    p.number = std::strtod(text.c_str(), nullptr);  // out of range: HUGE_VAL, which the command refuses
    // White space may stand between number and suffix, so "10 NM" reads like "10NM".
    skipSpace();
    while (isAlpha(peek())) p.text += upper(s_[at_++]);
    return kNoError;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

struct Node {
  std::string shortForm;
  std::string longForm;
  bool optional = false;
};

// Splits a pattern at its colons and brackets. "MEASure[:SCALar]" gives MEAS/MEASURE, then
// SCAL/SCALAR marked optional. Each bracket pair may hold one node only.
std::vector<Node> nodesOf(std::string_view pattern) {
  std::vector<Node> nodes;
  std::size_t i = 0;
  while (i < pattern.size()) {
    Node n;
    if (pattern[i] == '[') {
      n.optional = true;
      ++i;
    }
    if (i < pattern.size() && pattern[i] == ':') ++i;
    while (i < pattern.size() && pattern[i] != ':' && pattern[i] != '[' && pattern[i] != ']') {
      const char c = pattern[i++];
      if (std::isupper(static_cast<unsigned char>(c)) != 0 || c == '*' || isDigit(c)) n.shortForm += c;
      n.longForm += upper(c);
    }
    if (i < pattern.size() && pattern[i] == ']') ++i;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

bool nodeMatches(const Node& n, const std::string& word) {
  std::string_view w(word);
  // The numeric suffix, where the node's own name ends in no digit.
  if (!w.empty() && isDigit(w.back()) && !isDigit(n.longForm.back())) {
    std::size_t cut = w.size();
    while (cut > 0 && isDigit(w[cut - 1])) --cut;
    // The suffix must be exactly "1": POW1 is compared as POW, while POW2 and POW01 are refused.
    if (w.substr(cut) != "1") return false;
    w = w.substr(0, cut);
  }
  return w == n.shortForm || w == n.longForm;
}

// Backtracks over optional nodes, first taking the word, then skipping the node. With
// MEASure[:SCALar]:POWer[:DC] and the words MEAS, POW, SCALar is skipped, POWer takes POW and DC
// is skipped at the end. Words left over when the nodes run out mean no match.
bool matchFrom(const std::vector<Node>& nodes, std::size_t i, const std::vector<std::string>& header, std::size_t j) {
  if (i == nodes.size()) return j == header.size();
  if (j < header.size() && nodeMatches(nodes[i], header[j]) && matchFrom(nodes, i + 1, header, j + 1)) return true;
  return nodes[i].optional && matchFrom(nodes, i + 1, header, j);
}

struct Prefix {
  std::string_view name;
  double factor;
};
// Longest first where one is the start of another (MA before M).
constexpr std::array<Prefix, 12> kPrefixes = {{{"EX", 1e18},
                                               {"PE", 1e15},
                                               {"MA", 1e6},
                                               {"T", 1e12},
                                               {"G", 1e9},
                                               {"K", 1e3},
                                               {"M", 1e-3},
                                               {"U", 1e-6},
                                               {"N", 1e-9},
                                               {"P", 1e-12},
                                               {"F", 1e-15},
                                               {"A", 1e-18}}};

}  // namespace

std::string_view errorText(int code) {
  switch (code) {
    case kNoError:
      return "No error";
    case kCommandError:
      return "Command error";
    case kSyntaxError:
      return "Syntax error";
    case kParameterNotAllowed:
      return "Parameter not allowed";
    case kMissingParameter:
      return "Missing parameter";
    case kUndefinedHeader:
      return "Undefined header";
    case kDataOutOfRange:
      return "Data out of range";
    case kIllegalParameterValue:
      return "Illegal parameter value";
    case kDataCorruptOrStale:
      return "Data corrupt or stale";
    case kHardwareError:
      return "Hardware error";
    case kHardwareMissing:
      return "Hardware missing";
    case kQueueOverflow:
      return "Queue overflow";
    case kInputBufferOverrun:
      return "Input buffer overrun";
    case kQueryInterrupted:
      return "Query INTERRUPTED";
    case kQueryUnterminated:
      return "Query UNTERMINATED";
    default:
      return "";
  }
}

Message parse(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return Reader(line).run();
}

bool matches(std::string_view pattern, const std::vector<std::string>& header) {
  return matchFrom(nodesOf(pattern), 0, header, 0);
}

std::optional<double> inUnits(const Parameter& p, std::string_view base, double plain) {
  if (p.kind != Parameter::Kind::Number) return std::nullopt;
  const std::string_view unit(p.text);
  // With plain 1e-9, a bare 1550 gives 1.55e-6, the same as 1550NM with base M. An infinite number
  // stays infinite, so the caller has to check the range.
  if (unit.empty()) return p.number * plain;
  if (unit == base) return p.number;
  // The length test comes first because the subtraction is unsigned and would wrap for a suffix
  // shorter than the base. DBM with base W ends here, as it does not end in W.
  if (unit.size() <= base.size() || unit.substr(unit.size() - base.size()) != base) return std::nullopt;
  const std::string_view prefix = unit.substr(0, unit.size() - base.size());
  for (const auto& pre : kPrefixes)
    if (prefix == pre.name) return p.number * pre.factor;
  return std::nullopt;
}

std::string block(std::string_view bytes) {
  const std::string length = std::to_string(bytes.size());
  // Five bytes "hello" become "#15hello"; twelve bytes start with "#212".
  return "#" + std::to_string(length.size()) + length + std::string(bytes);
}

void LineReader::feed(std::string_view bytes) {
  // Consumed bytes are released only once all are read; feeding earlier keeps them and lets input_
  // grow.
  if (at_ >= input_.size()) {
    input_.clear();
    at_ = 0;
  }
  input_.append(bytes);
}

std::optional<LineReader::Line> LineReader::next() {
  while (at_ < input_.size()) {
    const char c = input_[at_++];
    if (c == '\n') {
      // The exchange empties pending_ for the next line. An overrun line is still reported, with
      // empty text, when its terminator comes.
      Line l{std::exchange(pending_, {}), dropping_};
      dropping_ = false;
      if (l.overrun) l.text.clear();
      return l;
    }
    if (dropping_) continue;
    // A line of exactly kMaxLine bytes passes, a '\r' counted; one more byte before '\n' drops the
    // whole line.
    if (pending_.size() >= kMaxLine) {
      pending_.clear();
      pending_.shrink_to_fit();
      dropping_ = true;
      continue;
    }
    pending_ += c;
  }
  // Everything fed has been read; an unfinished line stays in pending_ and goes on with the next
  // feed.
  input_.clear();
  at_ = 0;
  return std::nullopt;
}

}  // namespace zumeter::scpi
