#pragma once
// The telnet side of RFC 2217: data escaping, option negotiation and the COM-PORT-OPTION
// sub-negotiations a client sends (serial settings, purge) and the answers it reads back.
// Pure byte handling, no socket, so that every rule can be tested with plain buffers.
//
// Codes (RFC 854, 856, 858, 2217):
//   IAC 255  DONT 254  DO 253  WONT 252  WILL 251  SB 250  SE 240
//   options: BINARY 0, SUPPRESS-GO-AHEAD 3, COM-PORT-OPTION 44
//   COM-PORT-OPTION commands from the client, the server answers with the code + 100:
//     SET-BAUDRATE 1 (four bytes, high first)  SET-DATASIZE 2 (8)  SET-PARITY 3 (1: none)
//     SET-STOPSIZE 4 (1: one)  SET-CONTROL 5 (1: no flow control)  PURGE-DATA 12 (1: the server's
//     buffer of bytes received from the serial port)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ZURS232::net::telnet {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kOptBinary = 0;
inline constexpr std::uint8_t kOptSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptComPort = 44;

inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerReply = 100;  // added to a command code in the server's answer

inline constexpr std::uint8_t kDataSize8 = 8;
inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kStopSize1 = 1;
inline constexpr std::uint8_t kControlNoFlow = 1;
inline constexpr std::uint8_t kPurgeReceiveBuffer = 1;

// Doubles every IAC byte of `data` onto `out`.
void appendEscaped(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

// One client session: what it sends to set the far port up, and what it makes of the server's bytes.
class Rfc2217Client {
 public:
  // Our options (WILL BINARY, WILL COM-PORT-OPTION, DO BINARY, DO SUPPRESS-GO-AHEAD) and the
  // settings `baud` 8N1, no flow control.
  std::vector<std::uint8_t> opening(std::uint32_t baud);
  // Asks the server to drop what it received from the serial port; the data that reaches us
  // before its answer was sent before the purge, so decode() drops it while `dropUntilAnswer`.
  std::vector<std::uint8_t> purge(bool dropUntilAnswer);

  // Splits the server's bytes into data (appended to `data`) and telnet commands; answers to the
  // server's negotiation are appended to `reply`. Keeps its state across calls, so a command may
  // be split between reads.
  void decode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& reply);

  // The server refused the COM-PORT-OPTION: it is no RFC 2217 server.
  [[nodiscard]] bool refused() const { return refused_; }
  // Every setting of opening() was answered.
  [[nodiscard]] bool settled() const { return answered_ >= kSettingCount; }
  // The baud rate the server reported for its port, once it answered.
  [[nodiscard]] std::optional<std::uint32_t> reportedBaud() const { return reportedBaud_; }
  [[nodiscard]] std::uint32_t purgeAnswers() const { return purgeAnswers_; }
  // Stops dropping data at once (a server that never answers a purge).
  void stopDropping() { pendingPurges_ = 0; }
  // What the session's own buffer takes up, in bytes.
  [[nodiscard]] std::size_t heldBytes() const { return sub_.capacity(); }

 private:
  static constexpr int kSettingCount = 5;
  static constexpr std::size_t kMaxSubnegotiation = 64;  // ours are 6 bytes; a longer one is cut
  static constexpr int kMaxRefusals = 4;                 // per option, so a stubborn peer cannot loop us

  enum class State { Data, Iac, Verb, Sub, SubIac };

  void negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
  void subnegotiation();

  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;
  bool subOverflow_ = false;
  std::array<bool, 256> localOn_{};   // we WILL
  std::array<bool, 256> remoteOn_{};  // they WILL
  std::array<std::uint8_t, 256> refusals_{};
  bool refused_ = false;
  int answered_ = 0;
  std::optional<std::uint32_t> reportedBaud_;
  std::uint32_t purgeAnswers_ = 0;
  std::uint32_t pendingPurges_ = 0;
};

}  // namespace ZURS232::net::telnet
