// What zumeter hands a Windows console at once: whole UTF-8 sequences, a cut one kept for its rest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/zumeter/Console.h"

namespace {

TEST(ZumeterConsole, WritesWholeUtf8SequencesOnly) {
  struct Case {
    std::string bytes;
    std::size_t whole;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"a\xCE\xA9", 3},                 // Ω whole
      {"a\xCE", 1},                     // Ω cut after its lead byte
      {"\xE2\x96\x81", 3},              // ▁ whole
      {"x\xE2\x96", 1},                 // ▁ cut after two of three
      {"x\xE2", 1},                     // ... after one
      {"\xF0\x9F\x98\x80", 4},          // a four-byte sequence whole
      {"y\xF0\x9F\x98", 1},             // ... cut after three
      {"\x80\x80\x80\x80", 4},          // no lead byte at all: no UTF-8, goes as it is
      {"z\xFF", 2},                     // no UTF-8 either
      {"\xCE\xA9\xCE\xA9\xE6\xB5", 4},  // two whole, one cut
  };
  for (const auto& c : cases)
    EXPECT_EQ(zumeter::utf8Whole(c.bytes.data(), c.bytes.size()), c.whole) << testing::PrintToString(c.bytes);
}

}  // namespace
