/*
 * Renders what the channels hold as Prometheus text. No meter is asked anything here: the samples
 * come from fields the pump stored in a channel, read under that channel's mutex. The loop goes
 * channel by channel but the format wants a metric's samples together, so they are gathered per
 * metric first and written out at the end. A measured value that is not current is left out rather
 * than given as 0.
 */
#include <cmath>

#include "Server.h"

namespace zumeter::serve {

namespace {

// Escapes the three characters the text format reserves inside a quoted label value; a device
// named a"b comes out as a\"b.
std::string metricLabel(const std::string& v) {
  std::string s;
  for (char c : v) {
    if (c == '\\' || c == '"')
      s += '\\', s += c;
    else if (c == '\n')
      s += "\\n";
    else
      s += c;
  }
  return s;
}

// Every kind a reading can fail with, so that each failure counter is there at 0 from the start
// and increase() sees the first failure.
constexpr zudrv::ErrorKind kReadingFailures[] = {
    zudrv::ErrorKind::NoLink,   zudrv::ErrorKind::Timeout,   zudrv::ErrorKind::Refused,
    zudrv::ErrorKind::BadReply, zudrv::ErrorKind::PortError, zudrv::ErrorKind::NotSupported,
    zudrv::ErrorKind::NoResult, zudrv::ErrorKind::LinkLost,  zudrv::ErrorKind::OutOfRange,
};

// Goes through JSON for the shortest digits that read back as the same double. std::to_string
// would keep six decimals and turn 1e-9 W into 0.000000.
std::string number(double v) { return json(v).dump(); }

}  // namespace

std::string Server::metrics() {
  struct Line {
    const char* name;
    const char* type;
    const char* help;
    // Labels and value only; the metric's name is put in front when the text is written.
    std::vector<std::string> samples;
  };
  // Indexes into lines, so the order here and the order of the entries below must stay the same.
  enum { Info, Up, State, Losses, Dbm, Watts, Nm, Ref, Rel, Last, Exchanges, Failures };
  std::vector<Line> lines = {
      {"zumeter_info", "gauge", "The meter's identity, 1; serial, firmware and type once it answered", {}},
      {"zumeter_link_up", "gauge", "1 while the meter answers, 0 while it is lost or not found yet", {}},
      {"zumeter_link_state", "gauge", "1 for the link's state (found, lost, searching: not found since the start)", {}},
      {"zumeter_link_losses_total", "counter", "Times the link to the meter was lost", {}},
      {"zumeter_power_dbm", "gauge", "The last tick's power reading, in dBm; none while there is none", {}},
      {"zumeter_power_watts", "gauge", "The last tick's power reading, in watts; none while there is none", {}},
      {"zumeter_wavelength_nm", "gauge", "The wavelength the meter measures at, in nm", {}},
      {"zumeter_reference_dbm", "gauge", "The reference of relative readings, in dBm", {}},
      {"zumeter_relative", "gauge", "1 while the meter shows relative readings", {}},
      {"zumeter_last_reading_timestamp_seconds",
       "gauge",
       "When the last valid power reading was taken (Unix time)",
       {}},
      {"zumeter_exchanges_total", "counter", "Readings serve asked of the meter on its ticks (four a tick)", {}},
      {"zumeter_failures_total", "counter", "Those readings that failed, by error kind", {}},
  };
  for (auto& c : channels_) {
    const std::string key = "key=\"" + metricLabel(c->key) + "\"";
    const std::string k = "{" + key + "} ";
    // Copied once, so that the up sample and the state samples of one scrape agree even if the
    // pump changes the link meanwhile.
    const Link link = c->link;
    const bool up = link == Link::Found;
    // Held to the end of this channel's turn, so that its stored values are not a mix of two
    // ticks.
    std::lock_guard lock(c->m);
    std::string info = key + ",device=\"" + metricLabel(c->label.device) + "\"";
    if (c->serialNumber) {
      info += ",serial=\"" + std::to_string(*c->serialNumber) + "\"";
      info += ",firmware=\"" + metricLabel(c->identity.value("firmware_version", "")) + "\"";
      info += ",type=\"" + std::to_string(c->identity.value("instrument_type", 0)) + "\"";
    }
    lines[Info].samples.push_back("{" + info + "} 1");
    lines[Up].samples.push_back(k + (up ? "1" : "0"));
    // One sample per state, with a single 1 among them: a lost meter gives found 0, lost 1,
    // searching 0.
    for (const Link l : {Link::Found, Link::Lost, Link::Searching})
      lines[State].samples.push_back("{" + key + ",state=\"" + linkName(l) + "\"} " + (l == link ? "1" : "0"));
    lines[Losses].samples.push_back(k + std::to_string(c->linkLosses));
    // The link is checked too because a loss clears only the power; wavelength, reference and
    // relative mode keep their old values in the channel.
    if (up && c->powerDbm && c->wavelengthNm) {
      lines[Dbm].samples.push_back(k + number(*c->powerDbm));
      // dBm to milliwatts, then to watts: 10 dBm is 10^1 = 10 mW, so 0.01.
      lines[Watts].samples.push_back(k + number(std::pow(10.0, *c->powerDbm / 10.0) / 1000.0));
    }
    if (up && c->wavelengthNm) lines[Nm].samples.push_back(k + number(*c->wavelengthNm));
    if (up && c->referenceDbm) lines[Ref].samples.push_back(k + number(*c->referenceDbm));
    if (up && c->relative) lines[Rel].samples.push_back(k + (*c->relative ? "1" : "0"));
    // Not tied to the link, so that the age of the last reading can still be seen while the meter
    // is lost.
    if (c->lastReadingUnixS) lines[Last].samples.push_back(k + number(*c->lastReadingUnixS));
    lines[Exchanges].samples.push_back(k + std::to_string(c->exchanges));
    const auto failures = [&](const std::string& kind, std::uint64_t n) {
      std::string sample = "{";
      sample += key;
      sample += ",kind=\"";
      sample += kind;
      sample += "\"} ";
      sample += std::to_string(n);
      lines[Failures].samples.push_back(std::move(sample));
    };
    for (const auto kind : kReadingFailures) {
      const std::string name(zudrv::to_string(kind));
      const auto it = c->failures.find(name);
      failures(name, it == c->failures.end() ? 0 : it->second);
    }
    // Kinds outside the fixed list follow once they have occurred. Those in the list are skipped,
    // since the same series twice would spoil the scrape.
    for (const auto& [name, n] : c->failures) {
      // A plain reference, because C++17 does not let a lambda capture a structured binding.
      const std::string& kind = name;
      if (std::none_of(std::begin(kReadingFailures), std::end(kReadingFailures),
                       [&kind](zudrv::ErrorKind k2) { return zudrv::to_string(k2) == kind; }))
        failures(kind, n);
    }
  }
  std::string text;
  for (const auto& l : lines) {
    text += std::string("# HELP ") + l.name + " " + l.help + "\n# TYPE " + l.name + " " + l.type + "\n";
    for (const auto& s : l.samples) text += l.name + s + "\n";
  }
  return text;
}

}  // namespace zumeter::serve
