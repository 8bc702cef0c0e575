// zumeter scpi's 488.2 parser: program messages, header patterns, units and the line reader.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scpi/Parser.h"

namespace {

using namespace zumeter::scpi;

// A message as text: each unit's header, ? for a query, its parameters; then the error, if any.
std::string shown(const Message& m) {
  // Units are joined by a bar, and an error is added last even when no unit was kept, which is why
  // some expected texts begin with a space.
  std::string s;
  for (const auto& u : m.units) {
    if (!s.empty()) s += " | ";
    // The leading colon is kept as a flag outside the header words, so it has to be put back here.
    if (u.absolute) s += ":";
    for (std::size_t i = 0; i < u.header.size(); ++i) s += (i ? ":" : "") + u.header[i];
    if (u.query) s += "?";
    for (const auto& p : u.parameters) {
      switch (p.kind) {
        case Parameter::Kind::Number: {
          char buf[40];
          // Number and unit are printed without a space, so "1550 nm" and "1550NM" read the same.
          // %g shortens the value: 1.5E-6 becomes 1.5e-06.
          std::snprintf(buf, sizeof buf, " %g%s", p.number, p.text.c_str());
          s += buf;
          break;
        }
        case Parameter::Kind::Mnemonic:
          s += " " + p.text;
          break;
        case Parameter::Kind::String:
          s += " '" + p.text + "'";
          break;
        // Only the block's content is shown; its length prefix is gone, so #15hello reads as
        // #hello.
        case Parameter::Kind::Block:
          s += " #" + p.text;
          break;
      }
    }
  }
  if (m.error != kNoError) s += " !" + std::to_string(m.error);
  return s;
}

TEST(ScpiParser, MessagesTable) {
  // In these rows a bad header gives -100 and a bad parameter -102, and units before the error
  // stay. A second unit keeps its header as written: REF:STAT after SENS:POW:REF is not completed
  // with the path of the first.
  const struct {
    const char* line;
    const char* units;
  } cases[] = {
      {"*IDN?", "*IDN?"},
      {"*idn?\r", "*IDN?"},
      {"meas:pow?", "MEAS:POW?"},
      {":SENSe:CORRection:WAVelength 1550NM", ":SENSE:CORRECTION:WAVELENGTH 1550NM"},
      {"SENS:CORR:WAV 1550 nm", "SENS:CORR:WAV 1550NM"},
      {"SENS:POW:REF -10DBM;REF:STAT ON", "SENS:POW:REF -10DBM | REF:STAT ON"},
      {"SENS:POW:REF 1.5E-6W", "SENS:POW:REF 1.5e-06W"},
      {"SENS:CORR:WAV? MIN", "SENS:CORR:WAV? MIN"},
      {"*ESE 32;*ESE?;", "*ESE 32 | *ESE?"},
      {"SENS1:POW2?", "SENS1:POW2?"},
      {"DATA 'it''s',\"a\",#15hello", "DATA 'it's' 'a' #hello"},
      {"", ""},
      {"  ;; ", ""},
      {"A 1,", " !-102"},  // a unit in error is not run
      {"MEAS:POW? junk!", "MEAS:POW? JUNK !-102"},
      {"MEAS:POW?X", " !-100"},
      {"*", " !-100"},
      {"SENS:", " !-100"},
      {"DATA 'open", " !-102"},
      {"DATA #3ab", " !-102"},
      {"DATA #0", " !-102"},
      {"\xff\xfe", " !-100"},
      {"*IDN?;\xff", "*IDN? !-100"},
      {"A 1E999", "A inf"},  // out of range for the command to refuse
  };
  for (const auto& c : cases) EXPECT_EQ(shown(parse(c.line)), c.units) << c.line;
}

TEST(ScpiParser, HeaderPatterns) {
  // Builds the words as parse() leaves them: in capitals and without colons.
  const auto header = [](std::initializer_list<const char*> words) {
    return std::vector<std::string>(words.begin(), words.end());
  };
  // The capitals of a word are its short form, the whole word its long form, and a part in
  // brackets may be left out.
  const char* const p = "MEASure[:SCALar]:POWer[:DC]";
  EXPECT_TRUE(matches(p, header({"MEAS", "POW"})));
  EXPECT_TRUE(matches(p, header({"MEASURE", "SCALAR", "POWER", "DC"})));
  // A suffix of 1 means the same as none, while the 2 below is refused.
  EXPECT_TRUE(matches(p, header({"MEAS1", "SCAL", "POW"})));
  EXPECT_FALSE(matches(p, header({"MEAS2", "POW"})));
  EXPECT_FALSE(matches(p, header({"MEASU", "POW"})));  // neither the short nor the long form
  EXPECT_FALSE(matches(p, header({"MEAS"})));
  // An optional word can be used once; the second DC is left over, so the match fails.
  EXPECT_FALSE(matches(p, header({"MEAS", "POW", "DC", "DC"})));
  EXPECT_TRUE(matches("[SENSe]:CORRection:WAVelength", header({"CORR", "WAV"})));
  EXPECT_TRUE(matches("*IDN", header({"*IDN"})));
  EXPECT_FALSE(matches("*IDN", header({"*RST"})));
}

TEST(ScpiParser, UnitsWithPrefixes) {
  // The X is a header just to carry the parameter. The lambda returns a copy, so the parameter
  // outlives the parsed message, and at() throws if the text gave no unit or no parameter.
  const auto number = [](const char* text) { return parse(std::string("X ") + text).units.at(0).parameters.at(0); };
  EXPECT_DOUBLE_EQ(*inUnits(number("1550NM"), "M", 1e-9), 1550e-9);
  EXPECT_DOUBLE_EQ(*inUnits(number("1.55UM"), "M", 1e-9), 1.55e-6);
  // The last argument scales a bare number only: 1550 becomes 1550e-9, while 1550NM above is
  // scaled by its own prefix.
  EXPECT_DOUBLE_EQ(*inUnits(number("1550"), "M", 1e-9), 1550e-9);
  // M before the unit is milli here, and mega has to be written MA.
  EXPECT_DOUBLE_EQ(*inUnits(number("2MW"), "W"), 2e-3);
  EXPECT_DOUBLE_EQ(*inUnits(number("2MAW"), "W"), 2e6);
  EXPECT_DOUBLE_EQ(*inUnits(number("1.5E-6W"), "W"), 1.5e-6);
  // The text ends in M, but what is left, DB, is not a prefix, so the unit is refused rather than
  // read as metres.
  EXPECT_FALSE(inUnits(number("1550DBM"), "M"));
  EXPECT_FALSE(inUnits(number("1550XM"), "M"));
  EXPECT_FALSE(inUnits(parse("X ON").units.at(0).parameters.at(0), "W"));
}

TEST(ScpiParser, Blocks) {
  // The first digit tells how many digits the length has, then come the length and the bytes: 5
  // bytes need one digit, 1234 bytes need four.
  EXPECT_EQ(block("hello"), "#15hello");
  EXPECT_EQ(block(std::string(1234, 'x')).substr(0, 6), "#41234");
  EXPECT_EQ(block(""), "#10");
}

TEST(ScpiParser, LineReaderFramesAndBoundsLines) {
  LineReader r;
  r.feed("*IDN?\r\nMEAS");
  auto l = r.next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "*IDN?\r");  // parse() drops the \r
  // MEAS has no newline yet, so it is held back and joined with the next feed.
  EXPECT_FALSE(r.next());
  EXPECT_TRUE(r.partial());
  r.feed(":POW?\n");
  l = r.next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "MEAS:POW?");
  EXPECT_FALSE(r.partial());
  // A line over the bound is dropped up to its terminator; the next one reads as usual.
  const std::string chunk(1000, 'A');
  // Five feeds make 5000 bytes without a newline, which is over the bound; nothing is handed out
  // while the line is still open.
  for (int i = 0; i < 5; ++i) {
    r.feed(chunk);
    EXPECT_FALSE(r.next());
  }
  r.feed("\n*CLS\n");
  l = r.next();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->overrun);
  // The overlong line is still reported in its turn, but empty, so no piece of it can be run as a
  // command.
  EXPECT_TRUE(l->text.empty());
  l = r.next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "*CLS");
  EXPECT_FALSE(l->overrun);
}

TEST(ScpiParser, ErrorTexts) {
  EXPECT_EQ(errorText(-102), "Syntax error");
  EXPECT_EQ(errorText(-363), "Input buffer overrun");
  EXPECT_EQ(errorText(-410), "Query INTERRUPTED");
  // A code without a text gives an empty string.
  EXPECT_EQ(errorText(-1), "");
}

}  // namespace
