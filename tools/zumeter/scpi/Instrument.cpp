/*
 * Carries out SCPI messages on one meter and builds the reply line. run() parses a line into units
 * and hands them in order to execute(), which finds the command in kCommands, checks the form and
 * parameters, and appends to the answers. Work on the meter goes through Context::meter(), which
 * holds the channel's shared lock while its function runs. Failures do not leave as exceptions of
 * the driver or tool types handled here: they become entries of the error queue through error(),
 * which also sets the event status bits. The unit, the last reading, the header path and the
 * status registers persist between messages.
 */
#include "Instrument.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <sstream>

#include "Commands.h"
#include "Exit.h"
#include "Results.h"
#include "zudrvnet_build.h"

namespace zumeter::scpi {

namespace {

// Several headers can share one value, as both spellings of the sensor's IDN do; the switch in
// execute() works on these values and never on the header text.
enum class Cmd {
  Idn,
  Rst,
  Cls,
  Opc,
  Wai,
  Ese,
  Esr,
  Sre,
  Stb,
  Tst,
  SystErr,
  SystErrCount,
  SystVers,
  SystSensIdn,
  Meas,
  Read,
  Fetch,
  Init,
  Conf,
  Unit,
  Wavelength,
  WavelengthList,
  Reference,
  Relative,
  ReturnLossState,
  ReturnLoss,
  SourceList,
  SourceDevice,
  MemCount,
  MemCell,
  MemData,
  AutoTest,
};

// Q: takes the query form; S: the setting form.
constexpr unsigned Q = 1;
constexpr unsigned S = 2;

// In a pattern the capitals are the short form of a word and brackets enclose a part that may be
// left out. `forms` is a sum of Q and S, so Q | S takes both the query and the setting.
struct Entry {
  const char* pattern;
  unsigned forms;
  Cmd cmd;
};

// SYSTem:SENSor:IDN is no SCPI form (SENSe is); PyMeasure's Thorlabs PM100 class sends it.
constexpr std::array kCommands{
    Entry{"*IDN", Q, Cmd::Idn},
    Entry{"*RST", S, Cmd::Rst},
    Entry{"*CLS", S, Cmd::Cls},
    Entry{"*OPC", Q | S, Cmd::Opc},
    Entry{"*WAI", S, Cmd::Wai},
    Entry{"*ESE", Q | S, Cmd::Ese},
    Entry{"*ESR", Q, Cmd::Esr},
    Entry{"*SRE", Q | S, Cmd::Sre},
    Entry{"*STB", Q, Cmd::Stb},
    Entry{"*TST", Q, Cmd::Tst},
    Entry{"SYSTem:ERRor[:NEXT]", Q, Cmd::SystErr},
    Entry{"SYSTem:ERRor:COUNt", Q, Cmd::SystErrCount},
    Entry{"SYSTem:VERSion", Q, Cmd::SystVers},
    Entry{"SYSTem:SENSe:IDN", Q, Cmd::SystSensIdn},
    Entry{"SYSTem:SENSor:IDN", Q, Cmd::SystSensIdn},
    Entry{"MEASure[:SCALar]:POWer[:DC]", Q, Cmd::Meas},
    Entry{"READ[:SCALar]:POWer[:DC]", Q, Cmd::Read},
    Entry{"FETCh[:SCALar]:POWer[:DC]", Q, Cmd::Fetch},
    Entry{"INITiate[:IMMediate]", S, Cmd::Init},
    Entry{"CONFigure[:SCALar]:POWer[:DC]", Q | S, Cmd::Conf},
    Entry{"[SENSe]:POWer[:DC]:UNIT", Q | S, Cmd::Unit},
    Entry{"[SENSe]:CORRection:WAVelength", Q | S, Cmd::Wavelength},
    Entry{"[SENSe]:CORRection:WAVelength:LIST", Q, Cmd::WavelengthList},
    Entry{"[SENSe]:POWer[:DC]:REFerence", Q | S, Cmd::Reference},
    Entry{"[SENSe]:POWer[:DC]:REFerence:STATe", Q | S, Cmd::Relative},
    Entry{"[SENSe]:RLOSs:STATe", Q | S, Cmd::ReturnLossState},
    Entry{"MEASure:RLOSs", Q, Cmd::ReturnLoss},
    Entry{"SOURce:LIST", Q, Cmd::SourceList},
    Entry{"SOURce:DEVice", Q | S, Cmd::SourceDevice},
    Entry{"MEMory:COUNt", Q, Cmd::MemCount},
    Entry{"MEMory:CELL", Q, Cmd::MemCell},
    Entry{"MEMory:DATA", Q, Cmd::MemData},
    Entry{"AUTotest:DATA", Q, Cmd::AutoTest},
};

// The first matching entry wins. The pointer leads into the constant table and stays valid for the
// whole run.
const Entry* lookup(const std::vector<std::string>& header) {
  for (const auto& e : kCommands)
    if (matches(e.pattern, header)) return &e;
  return nullptr;
}

// Rebuilds the header for error details: the words SYST and ERR of an absolute query give
// ":SYST:ERR?".
std::string headerText(const Unit& u) {
  std::string s = u.absolute ? ":" : "";
  for (std::size_t i = 0; i < u.header.size(); ++i) s += (i ? ":" : "") + u.header[i];
  return s + (u.query ? "?" : "");
}

// The shortest text that reads back as the same double; SCPI's E upper case.
std::string number(double v, bool scientific = false) {
  // to_chars adds no terminating zero, hence the cut at r.ptr. The shortest form of a double takes
  // far fewer than 64 characters, so the result's error code needs no check.
  std::array<char, 64> buf{};
  const auto r = scientific ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific)
                            : std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string s(buf.data(), r.ptr);
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c == 'e' ? 'E' : c; });
  return s;
}

// dBm counts from one milliwatt, hence the division: -10 dBm is 0.1 mW, which gives 0.0001 W.
double watts(double dbm) { return std::pow(10.0, dbm / 10.0) / 1000.0; }

// A failure of the meter's, as a SCPI error.
struct Failed {
  // `code` is the SCPI number and `detail` the text queued after it; `lost` also makes
  // Context::fail() report the channel as lost.
  int code;
  std::string detail;
  bool lost = false;
};

Failed failedOf(const zudrv::Error& e) {
  using K = zudrv::ErrorKind;
  // Only the two link kinds set `lost` and so start a new search. Other errors leave the channel
  // in use, and a kind not named here counts as corrupt or stale data.
  switch (e.kind()) {
    case K::LinkLost:
    case K::NoLink:
      return {kHardwareMissing, "the link to the meter is lost", true};
    case K::OutOfRange:
    case K::NotSupported:
      return {kDataOutOfRange, e.message()};
    case K::Refused:
      return {kHardwareError, e.message()};
    default:
      return {kDataCorruptOrStale, e.message()};
  }
}

Failed failedOf(const ToolError& e) {
  // The same sorting for errors thrown by the tool's own functions, by exit status. Keep it in
  // step with the overload above, so that one cause gives one SCPI code whichever way it arrives.
  switch (e.status()) {
    case Exit::LinkLost:
      return {kHardwareMissing, e.what(), true};
    case Exit::ValueRejected:
    case Exit::BadArguments:
      return {kDataOutOfRange, e.what()};
    case Exit::CommFailure:
      return {kHardwareError, e.what()};
    default:
      return {kDataCorruptOrStale, e.what()};
  }
}

// A whole number parameter from `lo` to `hi`, MIN and MAX and DEF (`def`) too.
std::optional<double> wholeOf(const Parameter& p, double lo, double hi, double def) {
  if (p.kind == Parameter::Kind::Mnemonic) {
    if (p.text == "MIN" || p.text == "MINIMUM") return lo;
    if (p.text == "MAX" || p.text == "MAXIMUM") return hi;
    if (p.text == "DEF" || p.text == "DEFAULT") return def;
    return std::nullopt;
  }
  // A number with a unit is refused. Others are rounded but not compared with `lo` and `hi`: 2.5
  // becomes 3, and 300 comes back as 300 for the caller to judge.
  if (p.kind != Parameter::Kind::Number || !p.text.empty()) return std::nullopt;
  return std::round(p.number);
}

// A wavelength in nm as written: nm are taken as they are, so that the shared check judges the
// number typed (1550.0000001 is refused, not rounded); other lengths are scaled from nm.
std::optional<double> nanometres(const Parameter& p) {
  // The suffix is expected in upper case. 1.55UM becomes 1550 and 1550000PM becomes 1550; an
  // unknown suffix gives nothing, which the caller reports as an illegal value.
  if (p.kind != Parameter::Kind::Number) return std::nullopt;
  if (p.text.empty() || p.text == "NM") return p.number;
  if (p.text == "UM") return p.number * 1e3;
  if (p.text == "MM") return p.number * 1e6;
  if (p.text == "M") return p.number * 1e9;
  if (p.text == "PM") return p.number / 1e3;
  return std::nullopt;
}

std::optional<bool> booleanOf(const Parameter& p) {
  if (p.kind == Parameter::Kind::Mnemonic && (p.text == "ON" || p.text == "OFF")) return p.text == "ON";
  // Numbers are rounded before the test, so 0.4 is off while 1 and 2 are on; infinities and
  // not-a-number are refused.
  if (p.kind == Parameter::Kind::Number && p.text.empty() && std::isfinite(p.number)) return std::round(p.number) != 0;
  return std::nullopt;
}

std::string csvOf(const Table& t) {
  std::ostringstream out;
  print(out, t, Format::Csv);
  return out.str();
}

std::string nmList(const std::vector<zudrv::Nm>& list) {
  std::string s;
  for (const auto& w : list) s += (s.empty() ? "" : ",") + number(w.nm);
  return s;
}

}  // namespace

// What a command needs while it runs: its answers and how to fail.
struct Instrument::Context {
  // These refer to objects of the running execute() call, so a Context must not outlive the unit
  // it was made for.
  Instrument& in;
  const Unit& u;
  std::vector<std::string>& answers;

  void fail(int code, const std::string& detail) const { in.error(code, detail); }
  void fail(const Failed& f) const {
    // This may run inside a function given to meter(), with the channel's `use` still held. lost()
    // locks only `m`, so the command does not block itself here.
    if (f.lost) in.c_.lost();
    in.error(f.code, f.detail);
  }
  // Runs `f` on the meter, or queues -241 while its link is lost; false when it did not run or threw.
  template <typename F>
  bool meter(F&& f) const {
    bool ok = false;
    try {
      ok = in.c_.with([&](zudrv::Meter& m) { ok = std::forward<F>(f)(m); });
      if (!ok && !in.c_.found) fail(kHardwareMissing, "the link to the meter is lost; scpi is searching for it");
    } catch (const ToolError& e) {
      // A ToolError thrown by the function, for instance from setValue, ends up here as a queued
      // error, so the cases of execute() need no try blocks of their own.
      fail(failedOf(e));
      ok = false;
    }
    return ok;
  }
  // The value of a result, or its failure queued.
  template <typename T>
  std::optional<T> take(zudrv::Result<T> r) const {
    // The value is moved out of the result, which is this function's own copy.
    if (r) return std::move(*r);
    fail(failedOf(r.error()));
    return std::nullopt;
  }
  bool take(const zudrv::Status& s) const {
    if (!s) fail(failedOf(s.error()));
    return s.has_value();
  }
  // A reading, or SCPI's not-a-number with its error queued.
  void reading(const std::optional<double>& v, bool scientific = true) const {
    // Something is appended either way, so that a failed query keeps its place among the answers
    // of a message with several queries.
    answers.emplace_back(v ? number(*v, scientific) : kNotANumber);
  }
  bool wants(std::size_t n) const {  // NOLINT(modernize-use-nodiscard): some only check
    // The count must match exactly, and too few and too many have separate SCPI codes. A false
    // return means the error is already queued, so callers just leave.
    if (u.parameters.size() < n) {
      fail(kMissingParameter, headerText(u));
      return false;
    }
    if (u.parameters.size() > n) {
      fail(kParameterNotAllowed, headerText(u));
      return false;
    }
    return true;
  }
};

void Instrument::error(int code, const std::string& detail) {
  // The hundreds of the code choose the event status bit: -241 lies between -200 and -300 and sets
  // 0x10. Codes outside the four ranges set no bit.
  if (code <= -100 && code > -200) esr_ |= 0x20;  // command error
  if (code <= -200 && code > -300) esr_ |= 0x10;  // execution error
  if (code <= -300 && code > -400) esr_ |= 0x08;  // device-dependent error
  if (code <= -400 && code > -500) esr_ |= 0x04;  // query error
  std::string d = detail;
  // SYST:ERR? sends the detail between double quotes on one line, so a quote or a line break
  // inside it would break the answer apart.
  std::replace(d.begin(), d.end(), '"', '\'');
  std::replace_if(
      d.begin(), d.end(), [](char ch) { return ch < 32 || ch == 127; }, ' ');
  if (d.size() > 200) d.resize(200);
  // When the queue is full its newest entry gives way to the overflow mark and the oldest stay,
  // since the first errors usually explain the later ones. The event status bit above is set even
  // then.
  if (errors_.size() < kMaxErrors)
    errors_.push_back({code, d});
  else
    errors_.back() = {kQueueOverflow, ""};
}

std::uint8_t Instrument::statusByte() const {
  std::uint8_t stb = 0;
  if (!errors_.empty()) stb |= 0x04;   // the error queue holds something
  if (waiting_) stb |= 0x10;           // message available
  if (esr_ & ese_) stb |= 0x20;        // event status
  // Must come last, as it sums up the bits set before it; 0xBF leaves out bit 0x40 itself. With
  // one error queued and *SRE 4, 0x04 passes the mask and the byte becomes 0x44, or 68.
  if (stb & sre_ & 0xBF) stb |= 0x40;  // request service
  return stb;
}

std::string Instrument::run(std::string_view line) {
  // Parsing ends before anything runs, but units that were parsed are carried out even if the
  // message has an error.
  const Message m = parse(line);
  std::vector<std::string> answers;
  std::size_t size = 0;
  for (const auto& u : m.units) {
    execute(u, answers);
    for (const auto& a : answers) size += a.size();
    if (size > kMaxAnswer) {
      // A message of many long queries is not let grow without end.
      answers.clear();
      error(kQueryInterrupted, "the answers of one message are limited to " + std::to_string(kMaxAnswer) + " bytes");
      break;
    }
  }
  // Queued after the units have run, so their own errors come before it in the queue.
  if (m.error != kNoError) error(m.error, m.detail);
  // A message of settings alone gets no reply, not even an empty line.
  if (answers.empty()) return {};
  std::string out;
  // Answers to one message share a line: "*OPC?;SYST:VERS?" gives "1;1999.0" and a newline.
  for (const auto& a : answers) out += (out.empty() ? "" : ";") + a;
  return out + "\n";
}

void Instrument::execute(const Unit& u, std::vector<std::string>& answers) {
  const Entry* e = nullptr;
  std::vector<std::string> full = u.header;
  // Common commands are looked up as they are and leave path_ alone, so a *OPC? between two units
  // does not disturb the header path.
  if (u.common) {
    e = lookup(u.header);
  } else {
    // 488.2: a unit after the first starts where the one before it ended; one that matches
    // nothing there is tried from the root, as many instruments do.
    if (!u.absolute && !path_.empty()) {
      // After SENS:POW:UNIT the path is SENS:POW, so a following REF? is first tried as
      // SENS:POW:REF?.
      full = path_;
      full.insert(full.end(), u.header.begin(), u.header.end());
      e = lookup(full);
    }
    if (e == nullptr) {
      full = u.header;
      e = lookup(full);
    }
    // The path is the matched header without its last word. It moves only on a match, so an
    // unknown header leaves the next unit's starting point as it was.
    if (e != nullptr) path_.assign(full.begin(), full.end() - 1);
  }
  // A known header in the wrong form, such as *IDN without its question mark, is reported just
  // like an unknown one.
  if (e == nullptr || !(e->forms & (u.query ? Q : S))) {
    error(kUndefinedHeader, headerText(u));
    return;
  }
  const Context x{*this, u, answers};
  const auto& p = u.parameters;
  // Rule for the cases below: once its parameters are accepted, a query adds one answer even when
  // the meter fails, and a setting adds none.
  switch (e->cmd) {
    case Cmd::Idn: {
      if (!x.wants(0)) return;
      std::optional<zudrv::Identity> id;
      if (!x.meter([&](zudrv::Meter& m) {
            if (!(id = x.take(m.identity()))) return false;
            // Under the channel's lock, as the search writes it.
            if (!c_.serialNumber) c_.serialNumber = id->serial_number;
            return true;
          })) {
        answers.emplace_back("ZUDrvNet,,,");  // the meter's fields left empty, never made up
        return;
      }
      // The version is held in hundredths: 203 is shown as 2.03, with the zero put in for
      // remainders below ten. Zero or less leaves the field empty.
      const int fw = id->firmware_version;
      const std::string firmware =
          fw > 0 ? std::to_string(fw / 100) + "." + (fw % 100 < 10 ? "0" : "") + std::to_string(fw % 100) : "";
      answers.push_back("ZUDrvNet,type " + std::to_string(id->instrument_type) + "," +
                        std::to_string(id->serial_number) + "," + firmware);
      return;
    }
    case Cmd::Rst:
      if (!x.wants(0)) return;
      // Only this object's unit and last reading go back to their defaults. Nothing is sent to the
      // meter, and the error queue and status registers keep their contents.
      watts_ = true;
      lastDbm_.reset();
      return;
    case Cmd::Cls:
      if (!x.wants(0)) return;
      // Clears what has been recorded, but not the enable masks set by *ESE and *SRE.
      errors_.clear();
      esr_ = 0;
      return;
    case Cmd::Opc:
      if (!x.wants(0)) return;
      // Every command has ended when the next one runs.
      if (u.query)
        answers.emplace_back("1");
      else
        esr_ |= 0x01;
      return;
    case Cmd::Wai:
      x.wants(0);
      return;
    case Cmd::Ese:
    case Cmd::Sre: {
      // A reference, so that both commands share the code and the assignment at the end changes
      // the chosen register itself.
      std::uint8_t& reg = e->cmd == Cmd::Ese ? ese_ : sre_;
      if (u.query) {
        if (x.wants(0)) answers.push_back(std::to_string(reg));
        return;
      }
      if (!x.wants(1)) return;
      const auto v = wholeOf(p[0], 0, 255, 0);
      if (!v) return x.fail(kIllegalParameterValue, headerText(u));
      // The rounded value is judged: 255.4 has become 255 and passes, 255.6 has become 256 and is
      // refused. The check must precede the cast, which would not fit larger values into a byte.
      if (*v < 0 || *v > 255) return x.fail(kDataOutOfRange, "0 to 255");
      reg = static_cast<std::uint8_t>(*v);
      return;
    }
    case Cmd::Esr:
      if (!x.wants(0)) return;
      answers.push_back(std::to_string(esr_));
      // Reading the event status register clears it, unlike *STB?, which works its byte out afresh
      // and changes nothing.
      esr_ = 0;
      return;
    case Cmd::Stb:
      if (x.wants(0)) answers.push_back(std::to_string(statusByte()));
      return;
    case Cmd::Tst: {
      if (!x.wants(0)) return;
      const bool ok = x.meter([&](zudrv::Meter& m) { return x.take(m.identity()).has_value(); });
      answers.emplace_back(ok ? "0" : "1");
      return;
    }
    case Cmd::SystErr: {
      if (!x.wants(0)) return;
      if (errors_.empty()) {
        answers.emplace_back("0,\"No error\"");
        return;
      }
      // Copied, because pop_front destroys the entry. The oldest error goes first, and taking the
      // last one also clears bit 0x04 of the status byte.
      const Queued q = errors_.front();
      errors_.pop_front();
      answers.push_back(std::to_string(q.code) + ",\"" + std::string(errorText(q.code)) +
                        (q.detail.empty() ? "" : ";" + q.detail) + "\"");
      return;
    }
    case Cmd::SystErrCount:
      if (x.wants(0)) answers.push_back(std::to_string(errors_.size()));
      return;
    case Cmd::SystVers:
      if (x.wants(0)) answers.emplace_back("1999.0");
      return;
    case Cmd::SystSensIdn: {
      if (!x.wants(0)) return;
      std::optional<zudrv::Identity> id;
      if (!x.meter([&](zudrv::Meter& m) { return (id = x.take(m.identity())).has_value(); })) {
        answers.emplace_back(",,,,,");
        return;
      }
      // Flags as Thorlabs meters give them: 1 power sensor, 32 wavelength settable, and 256, always
      // set, as PyMeasure's class for them reads exactly nine bits.
      const int flags = 1 + 32 + 256;
      // The flags add up to 289, which is 100100001 in binary: nine digits.
      answers.push_back("ZUDrvNet type " + std::to_string(id->instrument_type) + "," +
                        std::to_string(id->serial_number) + ",,1,0," + std::to_string(flags));
      return;
    }
    case Cmd::Meas:
    case Cmd::Read:
    case Cmd::Init: {
      // All three take a new reading; INITiate differs only in giving no answer and leaving the
      // value for FETCh.
      if (!x.wants(0)) return;
      std::optional<double> dbm;
      x.meter([&](zudrv::Meter& m) {
        if (const auto r = x.take(m.power())) dbm = r->value.dbm;
        return dbm.has_value();
      });
      if (dbm) ++c_.readings;
      // Assigned even when the reading failed, so that FETCh cannot pass off an older value as the
      // latest. It is kept in dBm whatever unit is chosen.
      lastDbm_ = dbm;
      if (e->cmd != Cmd::Init) x.reading(dbm ? std::optional(watts_ ? watts(*dbm) : *dbm) : std::nullopt, watts_);
      return;
    }
    case Cmd::Fetch:
      if (!x.wants(0)) return;
      // FETCh never asks the meter. The kept dBm are converted on the way out, so a unit chosen
      // after INIT still applies to the answer.
      if (!lastDbm_) x.fail(kDataCorruptOrStale, "no reading taken; send INIT or READ:POW? first");
      x.reading(lastDbm_ ? std::optional(watts_ ? watts(*lastDbm_) : *lastDbm_) : std::nullopt, watts_);
      return;
    case Cmd::Conf:
      if (u.query) {
        if (x.wants(0)) answers.emplace_back("\"POW\"");
        return;
      }
      // The setting form is accepted for clients that send it and changes nothing, as power is the
      // one function to configure.
      x.wants(0);
      return;
    case Cmd::Unit:
      if (u.query) {
        if (x.wants(0)) answers.emplace_back(watts_ ? "W" : "DBM");
        return;
      }
      if (!x.wants(1)) return;
      if (p[0].kind != Parameter::Kind::Mnemonic || (p[0].text != "W" && p[0].text != "DBM"))
        return x.fail(kIllegalParameterValue, "give W or DBM");
      // Changes only how power readings are answered; the meter's own display unit is not touched.
      watts_ = p[0].text == "W";
      return;
    case Cmd::Wavelength: {
      std::optional<std::vector<zudrv::Nm>> list;
      if (u.query) {
        if (p.size() > 1) return x.fail(kParameterNotAllowed, headerText(u));
        const std::string which = p.empty() ? "" : p[0].text;
        if (!p.empty() && (p[0].kind != Parameter::Kind::Mnemonic ||
                           (which != "MIN" && which != "MAX" && which != "MINIMUM" && which != "MAXIMUM")))
          return x.fail(kIllegalParameterValue, "give MIN or MAX");
        std::optional<double> nm;
        x.meter([&](zudrv::Meter& m) {
          // Without a parameter the wavelength in use is asked for. MIN and MAX are taken from the
          // meter's list, and an empty list leaves `nm` unset, which is answered as not-a-number.
          if (which.empty()) {
            if (const auto w = x.take(m.wavelength())) nm = w->nm;
          } else if ((list = x.take(m.wavelengths())) && !list->empty()) {
            // The second letter tells MIN and MINIMUM from MAX and MAXIMUM; the check above has
            // ruled out other words.
            nm = (which[1] == 'I' ? std::min_element(list->begin(), list->end())
                                  : std::max_element(list->begin(), list->end()))
                     ->nm;
          }
          return nm.has_value();
        });
        x.reading(nm, false);
        return;
      }
      if (!x.wants(1)) return;
      std::optional<double> nm;
      const bool minMax = p[0].kind == Parameter::Kind::Mnemonic;
      // A typed value is checked before the meter is asked for anything; MIN and MAX need the
      // meter's list and are settled inside the call below.
      if (!minMax) {
        nm = nanometres(p[0]);
        if (!nm) return x.fail(kIllegalParameterValue, "give the wavelength in nm, or with a unit (1550NM, 1.55UM)");
        if (!std::isfinite(*nm)) return x.fail(kDataOutOfRange, "not a wavelength");
      } else if (p[0].text != "MIN" && p[0].text != "MAX" && p[0].text != "MINIMUM" && p[0].text != "MAXIMUM") {
        return x.fail(kIllegalParameterValue, "give the wavelength in nm, MIN or MAX");
      }
      // The value reaches setValue as text, and number() writes text that reads back as the same
      // double, so the check there sees exactly what was typed.
      x.meter([&](zudrv::Meter& m) {
        if (minMax) {
          if (!(list = x.take(m.wavelengths())) || list->empty()) return false;
          nm = (p[0].text[1] == 'I' ? std::min_element(list->begin(), list->end())
                                    : std::max_element(list->begin(), list->end()))
                   ->nm;
        }
        // As zumeter set checks and sets it: another wavelength is refused with the meter's list.
        setValue(m, SetOptions{"wavelength", number(*nm)});
        return true;
      });
      return;
    }
    case Cmd::WavelengthList: {
      if (!x.wants(0)) return;
      std::optional<std::vector<zudrv::Nm>> list;
      x.meter([&](zudrv::Meter& m) { return (list = x.take(m.wavelengths())).has_value(); });
      // nmList joins with commas, so wavelengths of 1310 and 1550 are answered as "1310,1550".
      answers.push_back(list ? nmList(*list) : kNotANumber);
      return;
    }
    case Cmd::Reference: {
      if (u.query) {
        if (!x.wants(0)) return;
        std::optional<double> dbm;
        x.meter([&](zudrv::Meter& m) {
          if (const auto r = x.take(m.reference())) dbm = r->dbm;
          return dbm.has_value();
        });
        // Answered in dBm even while readings are given in watts.
        x.reading(dbm, false);
        return;
      }
      if (!x.wants(1)) return;
      auto dbm = p[0].text == "DBM" ? std::optional(p[0].number) : std::nullopt;
      // A number without a unit means dBm whichever unit is chosen for readings: -10 is -10 dBm
      // even after UNIT W.
      if (p[0].kind == Parameter::Kind::Number && p[0].text.empty()) dbm = p[0].number;
      if (const auto w = inUnits(p[0], "W"); !dbm && w && !p[0].text.empty()) {
        // Zero and negative powers have no logarithm. Written as a negated comparison, the test
        // also catches not-a-number.
        if (!(*w > 0) || !std::isfinite(*w)) return x.fail(kDataOutOfRange, "a power in W above 0");
        // Back from watts to dBm, the reverse of watts(): 100UW is 0.0001 W, or 0.1 mW, whose
        // logarithm of -1 gives -10 dBm.
        dbm = 10.0 * std::log10(*w * 1000.0);
      }
      if (!dbm) return x.fail(kIllegalParameterValue, "give the reference in dBm (-10, -10DBM) or W (100UW)");
      if (!std::isfinite(*dbm)) return x.fail(kDataOutOfRange, "not a power");
      x.meter([&](zudrv::Meter& m) {
        setValue(m, SetOptions{"reference", number(*dbm)});
        return true;
      });
      return;
    }
    case Cmd::Relative:
    case Cmd::ReturnLossState: {
      // Both modes are plain switches, so one body serves them; `rel` picks the meter call for the
      // query and the setting's name for setValue.
      const bool rel = e->cmd == Cmd::Relative;
      if (u.query) {
        if (!x.wants(0)) return;
        std::optional<bool> on;
        x.meter(
            [&](zudrv::Meter& m) { return (on = x.take(rel ? m.relative_mode() : m.return_loss_mode())).has_value(); });
        answers.emplace_back(on ? (*on ? "1" : "0") : kNotANumber);
        return;
      }
      if (!x.wants(1)) return;
      const auto on = booleanOf(p[0]);
      if (!on) return x.fail(kIllegalParameterValue, "give ON, OFF, 1 or 0");
      x.meter([&](zudrv::Meter& m) {
        setValue(m, SetOptions{rel ? "relative" : "return-loss", *on ? "on" : "off"});
        return true;
      });
      return;
    }
    case Cmd::ReturnLoss: {
      if (!x.wants(0)) return;
      std::optional<double> db;
      x.meter([&](zudrv::Meter& m) {
        // The value is in dB and is not kept, so FETCh still returns the last power reading.
        if (const auto r = x.take(m.return_loss())) db = r->value.db;
        return db.has_value();
      });
      x.reading(db, false);
      return;
    }
    case Cmd::SourceList: {
      if (!x.wants(0)) return;
      std::optional<std::vector<zudrv::Nm>> list;
      x.meter([&](zudrv::Meter& m) { return (list = x.take(m.sources())).has_value(); });
      answers.push_back(list ? nmList(*list) : kNotANumber);
      return;
    }
    case Cmd::SourceDevice: {
      if (u.query) {
        if (!x.wants(0)) return;
        // Two layers: the outer one is empty when the meter could not be asked, the inner one when
        // it answered that no source is on.
        std::optional<std::optional<std::uint8_t>> now;
        x.meter([&](zudrv::Meter& m) { return (now = x.take(m.current_source())).has_value(); });
        // 0: no source is on.
        answers.push_back(now ? std::to_string(now->value_or(0)) : kNotANumber);
        return;
      }
      if (!x.wants(1)) return;
      // MIN and DEF stand for device 1 and MAX for 255.
      const auto v = wholeOf(p[0], 1, 255, 1);
      if (!v) return x.fail(kIllegalParameterValue, "give the device number");
      x.meter([&](zudrv::Meter& m) {
        setValue(m, SetOptions{"source", number(*v)});
        return true;
      });
      return;
    }
    case Cmd::MemCount: {
      if (!x.wants(0)) return;
      std::optional<std::uint32_t> n;
      x.meter([&](zudrv::Meter& m) { return (n = x.take(m.memory_count())).has_value(); });
      answers.push_back(n ? std::to_string(*n) : kNotANumber);
      return;
    }
    case Cmd::MemCell: {
      if (!x.wants(1)) return;
      // An index must be whole: 2.5 is refused here rather than rounded, which could quietly
      // return a neighbouring cell.
      if (p[0].kind != Parameter::Kind::Number || !p[0].text.empty() || p[0].number != std::floor(p[0].number))
        return x.fail(kIllegalParameterValue, "give the cell's index");
      std::string row;
      x.meter([&](zudrv::Meter& m) {
        const auto count = x.take(m.memory_count());
        if (!count) return false;
        // Cells count from 0, so with 10 stored the last is 9. The check must precede the cast to
        // an unsigned number below, which is undefined for negative or oversized values.
        if (p[0].number < 0 || p[0].number >= *count) {
          x.fail(kDataOutOfRange, "the cells are 0 to " + std::to_string(static_cast<long>(*count) - 1));
          return false;
        }
        // The single cell is wrapped as a memory of its own, so that its row comes from the same
        // listing and table code as MEMory:DATA.
        zudrv::Memory one;
        one.count = *count;
        const auto cell = x.take(m.memory_cell(static_cast<std::uint32_t>(p[0].number)));
        if (!cell) return false;
        one.cells.push_back(*cell);
        Results res("while reading the cell");
        const std::string csv = csvOf(memoryTable(memoryListing(one, MemoryOptions{true}, res).cells));
        // The row alone, without the header line.
        const auto first = csv.find('\n');
        // The row's own line end goes too, as run() puts the newline that ends the whole reply.
        row = first == std::string::npos ? "" : csv.substr(first + 1);
        while (!row.empty() && (row.back() == '\n' || row.back() == '\r')) row.pop_back();
        return true;
      });
      answers.push_back(row.empty() ? kNotANumber : row);
      return;
    }
    case Cmd::MemData:
    case Cmd::AutoTest: {
      if (!x.wants(0)) return;
      // The table has many lines while a newline ends a SCPI answer, so it is sent through block()
      // rather than as plain text.
      std::string csv;
      const bool ok = x.meter([&](zudrv::Meter& m) {
        Results res(e->cmd == Cmd::MemData ? "while reading the memory" : "while reading the auto-test results");
        if (e->cmd == Cmd::MemData) {
          const MemoryListing l = memoryListing(m.memory(), MemoryOptions{}, res);
          csv = csvOf(memoryTable(l.cells));
        } else {
          std::ostringstream out;
          print(out, autoTestResults(m, AutoTestOptions{}, res), Format::Csv);
          csv = out.str();
        }
        // The listing functions note a failure in `res`, so it has to be asked for after they
        // return and is queued here as a SCPI error.
        if (const auto& f = res.failure()) {
          x.fail(failedOf(*f));
          return false;
        }
        return true;
      });
      // A listing cut short is no listing: an empty block, with the error queued.
      answers.push_back(block(ok ? csv : ""));
      return;
    }
  }
}

}  // namespace zumeter::scpi
