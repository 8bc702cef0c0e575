#include <cmath>

#include "Server.h"

namespace zumeter::serve {

namespace {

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

}  // namespace

std::string Server::metrics() {
  struct Line {
    const char* name;
    const char* type;
    const char* help;
    std::vector<std::string> samples;
  };
  std::vector<Line> lines = {
      {"zumeter_link_up", "gauge", "1 while the meter answers, 0 while its link is lost", {}},
      {"zumeter_power_dbm", "gauge", "The last tick's power reading, in dBm; none while there is none", {}},
      {"zumeter_power_watts", "gauge", "The last tick's power reading, in watts; none while there is none", {}},
      {"zumeter_exchanges_total", "counter", "Readings serve asked of the meter on its ticks (three a tick)", {}},
      {"zumeter_failures_total", "counter", "Those readings that failed, by error kind", {}},
  };
  for (auto& c : channels_) {
    const std::string sn = "serial=\"" + metricLabel(c->serial) + "\"";
    const bool up = c->link == Link::Found;
    lines[0].samples.push_back("{" + sn + "} " + (up ? "1" : "0"));
    std::lock_guard lock(c->m);
    if (up && c->powerDbm && c->wavelengthNm) {
      const std::string labels = "{" + sn + ",wavelength_nm=\"" + zudrv::format_number(*c->wavelengthNm) + "\"}";
      lines[1].samples.push_back(labels + " " + json(*c->powerDbm).dump());
      lines[2].samples.push_back(labels + " " + json(std::pow(10.0, *c->powerDbm / 10.0) / 1000.0).dump());
    }
    lines[3].samples.push_back("{" + sn + "} " + std::to_string(c->exchanges));
    for (const auto& [kind, n] : c->failures)
      lines[4].samples.push_back("{" + sn + ",kind=\"" + kind + "\"} " + std::to_string(n));
  }
  std::string text;
  for (const auto& l : lines) {
    text += std::string("# HELP ") + l.name + " " + l.help + "\n# TYPE " + l.name + " " + l.type + "\n";
    for (const auto& s : l.samples) text += l.name + s + "\n";
  }
  return text;
}

}  // namespace zumeter::serve
