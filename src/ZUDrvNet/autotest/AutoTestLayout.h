#pragma once
// Auto-test requests and result layouts. Every request is sent in the power-meter group as
// (code, 0, wavelength number & 0xFF) and answered by a train of replies. The train lands in the
// buffer as: reply 1 whole in bytes 0..3, reply k's three payload bytes in 4(k-1)..4(k-1)+2, so
// bytes 7, 11, 15 (and 19) are never written. The two-way operations overwrite byte 0 with the
// link's two-way master flag.
//
// One-way (17), 4 replies:           Two-way information (21, old firmware 19), 5 replies:
//   1  validity, 4 = valid             0  master flag        9,10  master return-loss offset
//   2  code addition                   1  code addition      12,13 slave source power
//   4  wavelength code                 2  wavelength code    14,16 slave reference
//   5,6  far unit's serial number      4,5  master source    17,18 slave return-loss offset
//   8,9  source power (14-bit fixed)   6,8  master reference
//   10,12 power reading
//   13,14 reference                  Two-way data (20), 4 replies:
//                                      0  master flag        6,8  master power reading
//                                      1  validity, 4=valid  9,10 master return loss
//                                      2  sequence number    12,13 slave return loss
//                                      4,5 slave power reading
// Level fields are signed hundredths, high byte first, unless marked otherwise.

#include <cstddef>
#include <cstdint>

#include "ZUDrvNet/platform/Clock.h"

namespace ZU_RPC::autotest {

inline constexpr std::uint8_t kCmdOneWayResult = 17;
inline constexpr std::uint8_t kCmdRemoteSerialNumber = 18;  // one reply: bytes 1, 2 high, low
inline constexpr std::uint8_t kCmdTwoWayInfoLegacy = 19;    // firmware that does not answer 21
inline constexpr std::uint8_t kCmdTwoWayData = 20;
inline constexpr std::uint8_t kCmdTwoWayInfo = 21;

inline constexpr std::int32_t kOneWayReplies = 4;
inline constexpr std::int32_t kInfoReplies = 5;
inline constexpr std::int32_t kDataReplies = 4;
// The last byte a train of n replies writes is 4(n-1)+2.
inline constexpr std::size_t trainBytes(std::int32_t replies) { return 4 * static_cast<std::size_t>(replies - 1) + 3; }

inline constexpr std::uint8_t kValidResult = 4;
// Information results carry no validity byte; a code addition above this is refused.
inline constexpr std::uint8_t kInfoCodeAddLimit = 5;

// The new-reading wait: a pause before each re-read, and how many re-reads of an unchanged
// sequence number it makes before giving up.
inline constexpr zudrv::platform::Millis kNewReadingPause{200};
inline constexpr int kNewReadingRereads = 61;

// A two-byte field: high byte, then low byte (not always adjacent: a never-written byte may sit
// between them).
struct Field {
  std::size_t hi;
  std::size_t lo;
};

namespace oneway {
inline constexpr std::size_t kValidity = 1;
inline constexpr std::size_t kCodeAdd = 2;
inline constexpr std::size_t kCode = 4;
inline constexpr Field kRemoteSerial{5, 6};
inline constexpr Field kSourcePower{8, 9};  // 14-bit fixed value
inline constexpr Field kPowerReading{10, 12};
inline constexpr Field kReference{13, 14};
}  // namespace oneway

namespace info {
inline constexpr std::size_t kMasterFlag = 0;
inline constexpr std::size_t kCodeAdd = 1;
inline constexpr std::size_t kCode = 2;
struct Unit {
  Field sourcePower;
  Field reference;
  Field returnLossOffset;
};
inline constexpr Unit kMaster{{4, 5}, {6, 8}, {9, 10}};
inline constexpr Unit kSlave{{12, 13}, {14, 16}, {17, 18}};
}  // namespace info

namespace data {
inline constexpr std::size_t kMasterFlag = 0;
inline constexpr std::size_t kValidity = 1;
inline constexpr std::size_t kSequence = 2;
struct Unit {
  Field powerReading;
  Field returnLoss;
};
// Power readings come slave first, return losses master first.
inline constexpr Unit kMaster{{6, 8}, {9, 10}};
inline constexpr Unit kSlave{{4, 5}, {12, 13}};
}  // namespace data

}  // namespace ZU_RPC::autotest
