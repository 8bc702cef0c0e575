// Writes the seed corpus of the three fuzz targets: real-looking traffic from the simulator in each
// target's input encoding. Usage: fuzz_make_seeds <corpus dir>; the files are committed.

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "targets/FuzzTargets.h"
#include "zusim/AutoTestSim.h"
#include "zusim/MemorySim.h"
#include "zusim/Meter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Creates missing directories first and replaces a file of the same name, so a rerun refreshes the
// seeds in place; files under names no longer used here stay behind.
void write(const fs::path& dir, const std::string& name, const Bytes& b) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  std::printf("%s/%s: %zu bytes\n", dir.c_str(), name.c_str(), b.size());
}

// Calls in the order the target reads them; the target reads from the back.
Bytes calls(std::initializer_list<std::uint8_t> inReadingOrder) {
  // Reverses the list: calls({1, 9, 5}) is stored as 5, 9, 1, so taking bytes from the end yields
  // 1, 9, 5 again. An op code's arguments therefore follow it in the list, as they are read.
  return {std::rbegin(inReadingOrder), std::rend(inReadingOrder)};
}

void replyPath(const fs::path& dir) {
  const std::pair<const char*, Bytes> sessions[] = {
      // port byte, then op codes with their arguments (see ReplyPath.cpp)
      {"live", calls({1, 9, 5, 4, 10, 12, 0, 13, 0, 14, 15, 16, 17, 0, 18, 1, 18, 2, 19, 21, 22, 2, 1})},
      {"setters", calls({1, 6,  0x4F, 0x4C, 11, 0xFC, 0x18, 8,  1, 8, 0, 13, 3,    12,
                         3, 17, 5,    20,   3,  21,   5,    20, 1, 3, 0, 1,  0x25, 0x80})},
      {"memory", calls({1, 23, 25, 0, 25, 9, 25, 10, 24, 5, 25, 200})},
      {"autotest", calls({1, 26, 29, 1, 27, 0, 1, 29, 1, 28, 0, 2, 29, 1, 22})},
      {"direct", calls({1, 30, 0, 0, 30, 2, 11, 30, 3, 15, 30, 4, 1, 30, 5, 2, 31})},
  };
  // Each session gets its own simulator, so settings changed in one recording can't affect the
  // next.
  for (const auto& [name, c] : sessions) write(dir, name, zufuzz::RecordReplyPath(c, std::make_shared<zusim::Meter>()));
}

// Lays out a nine-byte header, two-byte fields high byte first, then the cells in equal slots. The
// header carries the cell count minus one, so seven cells give 6; an empty list would wrap to
// 0xFFFF, so pass at least one cell.
Bytes storedResults(std::uint16_t firmware, std::uint8_t flags, std::uint16_t start, std::uint8_t size,
                    std::initializer_list<Bytes> cells, std::uint8_t faultArg = 0) {
  const auto n = static_cast<std::uint16_t>(cells.size() - 1);
  Bytes b{static_cast<std::uint8_t>(firmware >> 8), static_cast<std::uint8_t>(firmware & 0xFF), flags,
          static_cast<std::uint8_t>(start >> 8),    static_cast<std::uint8_t>(start & 0xFF),    size,
          static_cast<std::uint8_t>(n >> 8),        static_cast<std::uint8_t>(n & 0xFF),        faultArg};
  for (const auto& c : cells) {
    // Every slot is exactly `size` bytes: a shorter cell is padded with zeros, a longer one is
    // cut. An empty cell thus becomes an all-zero slot.
    Bytes slot(size, 0);
    std::copy_n(c.begin(), std::min<std::size_t>(c.size(), size), slot.begin());
    b.insert(b.end(), slot.begin(), slot.end());
  }
  return b;
}

void storedResults(const fs::path& dir) {
  namespace cell = zusim::cell;
  const cell::OneWay at1310{1310, -3.52, -21.87, -3.61}, at1550{1550, -3.98, -20.44, -4.02};
  const std::array oneWay{at1310, at1550};
  const std::array bidir{cell::BiDir{1310, -3.51, -3.62, -3.60, -3.70, -21.90, -22.05, 46.20, 45.80, 0.35, 0.41},
                         cell::BiDir{1550, -4.00, -4.12, -4.05, -4.20, -20.50, -20.71, 48.10, 47.65, 0.30, 0.38}};
  const Bytes mixed[] = {cell::meter(1310, -12.34, -3.50),    cell::source(1310, -5.00, true),
                         cell::returnLoss(1550, 45.21, 0.35), cell::autoTest(4711, at1310),
                         cell::autoTestMulti(4711, oneWay),   cell::autoTestBiDir(4712, true, bidir)};
  // The simulator's demo memory as it stands, at firmware 517.
  zusim::MemorySim demo;
  demo.loadDemo();
  // The start address is used as an offset into the EEPROM image, and loadDemo() has to run before
  // either is read.
  const auto first = demo.eeprom.begin() + demo.start();
  const Bytes image(first, first + std::ptrdiff_t{12} * demo.cellSize);
  // The same nine-byte header as in the overload above, written by hand: 0x02, 0x05 is 2 * 256 + 5
  // = 517, and 11 stands for the 12 cells copied. Change that 11 together with the 12.
  Bytes head{0x02,
             0x05,
             0,
             static_cast<std::uint8_t>(demo.start() >> 8),
             static_cast<std::uint8_t>(demo.start() & 0xFF),
             demo.cellSize,
             0,
             11,
             0};
  head.insert(head.end(), image.begin(), image.end());
  write(dir, "demo-517", head);
  write(dir, "mixed-420-display",
        storedResults(420, 0x01, 0x0040, 51, {mixed[0], mixed[1], mixed[2], mixed[3], mixed[4], mixed[5], {}}));
  // With 28-byte cells from 0xFFE0, the second starts at 0xFFFC and runs past the end of the
  // 16-bit address range after four bytes.
  write(dir, "old-405-wrapping",
        storedResults(405, 0, 0xFFE0, 28,
                      {mixed[0], mixed[4], cell::autoTestBiDir(7, false, std::span(bidir).first(1))}));
  write(dir, "stream-cut-517", storedResults(517, 0x02, 0x0040, 51, {mixed[5], mixed[4], mixed[3]}, 5));
}

Bytes word(std::uint16_t w) { return {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xFF)}; }

// The front part must match Bench::load() in AutoTestResults.cpp byte for byte, since one field
// added or moved there shifts everything after it. The values are the simulator's defaults, so
// changed defaults alter these seeds.
void autoTest(const fs::path& dir) {
  const zusim::AutoTestState st;
  auto front = [&](std::uint8_t flags, std::initializer_list<std::uint8_t> newReadings) {
    Bytes b{flags};
    const auto& o = st.oneWay;
    b.insert(b.end(), {o.validity, o.codeAdd, o.code});
    for (const auto w : {o.remoteSerial, o.sourcePower, o.powerReading, o.reference}) {
      const auto x = word(w);
      b.insert(b.end(), x.begin(), x.end());
    }
    // The target takes this count modulo 4, so more than three results would put the rest of the
    // input out of step. The same holds for the data count below.
    b.push_back(static_cast<std::uint8_t>(st.info.size()));
    for (const auto& [key, r] : st.info) {
      b.insert(b.end(), {key, r.codeAdd, r.code});
      // load() fills each side by position, so these words must keep the structs' member order.
      for (const auto w : {r.master.sourcePower, r.master.reference, r.master.returnLossOffset, r.slave.sourcePower,
                           r.slave.reference, r.slave.returnLossOffset}) {
        const auto x = word(w);
        b.insert(b.end(), x.begin(), x.end());
      }
    }
    b.push_back(static_cast<std::uint8_t>(st.data.size()));
    for (const auto& [key, r] : st.data) {
      b.insert(b.end(), {key, r.validity});
      for (const auto w : {r.master.powerReading, r.master.returnLoss, r.slave.powerReading, r.slave.returnLoss}) {
        const auto x = word(w);
        b.insert(b.end(), x.begin(), x.end());
      }
    }
    b.push_back(st.sequence);
    const auto sn = word(st.remoteSerialNumber);
    b.insert(b.end(), sn.begin(), sn.end());
    // One byte is used per data request: 1 advances the sequence number, 0 repeats it. After the
    // last, requests take bytes from the front of whatever remains, which is the call part.
    b.insert(b.end(), newReadings);
    return b;
  };
  auto seed = [](Bytes f, const Bytes& c) {
    f.insert(f.end(), c.begin(), c.end());
    return f;
  };
  // op codes (see AutoTestResults.cpp): 0 one-way, 1 info (id), 2 data (id), 3 refresh data,
  // 4 refresh one-way, 5 refresh info, 6 inhibited refreshes, 7 master flag flips
  write(dir, "slave", seed(front(0x02, {0, 0, 1, 0, 0, 0}), calls({0, 4, 1, 0, 1, 5, 2, 0, 1, 3, 6})));
  write(dir, "master-new-reading", seed(front(0x03, {0, 1, 0, 0, 0, 1}), calls({2, 0, 2, 3, 7, 3, 1, 0, 2, 5})));
  // Needs no new-reading bytes, because none of its calls (ops 1, 5, 1, 0, 4) requests data.
  write(dir, "legacy-info", seed(front(0x04, {}), calls({1, 0, 1, 5, 1, 1, 44, 0, 4})));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  replyPath(root / "reply_path");
  storedResults(root / "stored_results");
  autoTest(root / "autotest");
  return 0;
}
