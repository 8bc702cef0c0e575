/*
 * Builds the bytes of an RFC 2217 client session and interprets what the server sends back; the
 * caller does the sending. decode() runs received bytes through a state machine that outlives the
 * call, hands finished option commands to negotiate() and finished sub-negotiations to
 * subnegotiation(), and these update the flags and counters behind refused(), settled() and
 * purgeAnswers(). opening() belongs first, because it records which options were already offered.
 * purge() and decode() are tied by pendingPurges_: while it is above zero, plain data is dropped
 * but commands are still followed.
 */
#include "ZUDrvNet/ports/net/Telnet.h"

namespace ZURS232::net::telnet {

namespace {

void command(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option) {
  out.insert(out.end(), {kIac, verb, option});
}

// Only the value is escaped: a 255 in it goes out as 255 255, while the framing IACs stay single
// so the server can find the end.
void comPort(std::vector<std::uint8_t>& out, std::uint8_t code, std::span<const std::uint8_t> value) {
  out.insert(out.end(), {kIac, kSb, kOptComPort, code});
  appendEscaped(value, out);
  out.insert(out.end(), {kIac, kSe});
}

// COM-PORT-OPTION is wanted on our side only, so a server offering it with WILL gets DONT.
bool wantLocal(std::uint8_t option) { return option == kOptBinary || option == kOptComPort; }
bool wantRemote(std::uint8_t option) { return option == kOptBinary || option == kOptSuppressGoAhead; }

}  // namespace

// `data` must not view `out` itself, since growing `out` may move its storage.
void appendEscaped(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  for (const auto b : data) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
}

std::vector<std::uint8_t> Rfc2217Client::opening(std::uint32_t baud) {
  std::vector<std::uint8_t> out;
  for (const auto o : {kOptBinary, kOptComPort}) {
    command(out, kWill, o);
    // Marked on before the server agrees, so its confirming DO changes nothing and draws no second
    // WILL.
    localOn_[o] = true;
  }
  for (const auto o : {kOptBinary, kOptSuppressGoAhead}) {
    command(out, kDo, o);
    remoteOn_[o] = true;
  }
  // High byte first: 9600 is 0x2580 and goes out as 0, 0, 37, 128.
  const std::array<std::uint8_t, 4> rate{static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                                         static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
  // These five requests must match kSettingCount, or settled() reports too early or never.
  comPort(out, kSetBaudRate, rate);
  comPort(out, kSetDataSize, std::array{kDataSize8});
  comPort(out, kSetParity, std::array{kParityNone});
  comPort(out, kSetStopSize, std::array{kStopSize1});
  comPort(out, kSetControl, std::array{kControlNoFlow});
  return out;
}

std::vector<std::uint8_t> Rfc2217Client::purge(bool dropUntilAnswer) {
  std::vector<std::uint8_t> out;
  comPort(out, kPurgeData, std::array{kPurgeReceiveBuffer});
  // Counted, not flagged: after two such purges, data stays dropped until two answers are in.
  if (dropUntilAnswer) ++pendingPurges_;
  return out;
}

void Rfc2217Client::decode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data,
                           std::vector<std::uint8_t>& reply) {
  for (const auto b : in) {
    switch (state_) {
      case State::Data:
        // IAC is followed even while dropping, otherwise the purge answer that ends the dropping
        // would be missed.
        if (b == kIac)
          state_ = State::Iac;
        else if (pendingPurges_ == 0)
          data.push_back(b);
        break;
      case State::Iac:
        if (b == kIac) {
          if (pendingPurges_ == 0) data.push_back(kIac);
          state_ = State::Data;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          verb_ = b;
          state_ = State::Verb;
        } else if (b == kSb) {
          sub_.clear();
          subOverflow_ = false;
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // NOP, GA, a stray SE and the like carry nothing for us
        }
        break;
      case State::Verb:
        negotiate(verb_, b, reply);
        state_ = State::Data;
        break;
      case State::Sub:
        // Past the limit bytes are discarded, but the state holds until IAC SE, so the excess
        // never leaks into the data.
        if (b == kIac)
          state_ = State::SubIac;
        else if (sub_.size() < kMaxSubnegotiation)
          sub_.push_back(b);
        else
          subOverflow_ = true;
        break;
      case State::SubIac:
        if (b == kSe) {
          if (!subOverflow_) subnegotiation();
          state_ = State::Data;
        } else {
          // IAC IAC is an escaped 255; anything else is a broken sub-negotiation, kept as data of it.
          if (sub_.size() < kMaxSubnegotiation)
            sub_.push_back(b);
          else
            subOverflow_ = true;
          state_ = State::Sub;
        }
        break;
    }
  }
}

void Rfc2217Client::negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply) {
  // Answer only what changes an option's state (RFC 1143), so two peers never echo each other.
  switch (verb) {
    case kDo:
      if (wantLocal(option)) {
        if (!localOn_[option]) {
          localOn_[option] = true;
          command(reply, kWill, option);
        }
      } else if (refusals_[option] < kMaxRefusals) {
        ++refusals_[option];
        command(reply, kWont, option);
      }
      break;
    case kDont:
      // Set even if the option was already off, and not cleared again.
      if (option == kOptComPort) refused_ = true;
      if (localOn_[option]) {
        localOn_[option] = false;
        command(reply, kWont, option);
      }
      break;
    case kWill:
      if (wantRemote(option)) {
        if (!remoteOn_[option]) {
          remoteOn_[option] = true;
          command(reply, kDo, option);
        }
      } else if (refusals_[option] < kMaxRefusals) {
        ++refusals_[option];
        command(reply, kDont, option);
      }
      break;
    case kWont:
      if (remoteOn_[option]) {
        remoteOn_[option] = false;
        command(reply, kDont, option);
      }
      break;
    default:
      break;
  }
}

void Rfc2217Client::subnegotiation() {
  if (sub_.size() < 2 || sub_[0] != kOptComPort) return;
  const std::uint8_t code = sub_[1];
  switch (code) {
    case kSetBaudRate + kServerReply:
      // Option, code and four rate bytes make six: 44, 101, 0, 0, 37, 128 yields 9600. A shorter
      // answer still counts but leaves the rate unset.
      if (sub_.size() >= 6)
        reportedBaud_ =
            (std::uint32_t{sub_[2]} << 24) | (std::uint32_t{sub_[3]} << 16) | (std::uint32_t{sub_[4]} << 8) | sub_[5];
      ++answered_;
      break;
    case kSetDataSize + kServerReply:
    case kSetParity + kServerReply:
    case kSetStopSize + kServerReply:
    case kSetControl + kServerReply:
      ++answered_;
      break;
    case kPurgeData + kServerReply:
      ++purgeAnswers_;
      // An answer can arrive with nothing pending, after purge(false) or stopDropping(); without
      // the check the unsigned count would wrap and decode() would drop all data.
      if (pendingPurges_ > 0) --pendingPurges_;
      break;
    default:
      break;  // line and modem state notices, signatures: nothing the meter link uses
  }
}

}  // namespace ZURS232::net::telnet
