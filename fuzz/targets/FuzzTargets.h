#pragma once
// The fuzz targets, callable from the libFuzzer entry and from the regression test.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zusim {
class Meter;
}

namespace zufuzz {

// A fuzzed instrument under a sequence of public meter calls that the input chooses.
int ReplyPath(const std::uint8_t* data, std::size_t size);
// MemCount, MemTranslateToNumber and MemLoc of every index over a fuzzed EEPROM image and firmware.
int StoredResults(const std::uint8_t* data, std::size_t size);
// Auto-test records and result views over fuzzed results and new-reading sequences.
int AutoTestResults(const std::uint8_t* data, std::size_t size);
// The RFC 2217 client's decoder over a fuzzed server stream, whole and split.
int TelnetStream(const std::uint8_t* data, std::size_t size);
// zumeter scpi's line reader and program-message parser over fuzzed connection bytes.
int ScpiParser(const std::uint8_t* data, std::size_t size);

// For the seed corpus: runs the reply path with the calls in `calls` (read from its back end, as
// the target reads them) against `sim`, and returns an input that replays the same traffic.
std::vector<std::uint8_t> RecordReplyPath(const std::vector<std::uint8_t>& calls,
                                          const std::shared_ptr<zusim::Meter>& sim);

}  // namespace zufuzz
