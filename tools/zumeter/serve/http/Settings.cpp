#include "Settings.h"

#include <array>
#include <charconv>

#include "Output.h"

namespace zumeter::serve {

namespace {

// A number as its shortest decimal that reads back the same, never rounded, so that zumeter
// set's check sees what the client sent: 1550.0000001 stays that, 1e-5 is 0.00001.
std::string exactText(double v) {
  std::array<char, 400> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("not a number");
}

}  // namespace

std::optional<SetOptions> setOptions(const std::string& what, const std::string& body) {
  const json b = json::parse(body, nullptr, false);
  if (!b.is_object()) return std::nullopt;
  if (what == "wavelength" && b.contains("nm") && b["nm"].is_number())
    return SetOptions{"wavelength", exactText(b["nm"].get<double>())};
  if (what == "wavelength" && b.contains("step") && b["step"].is_string() && (b["step"] == "up" || b["step"] == "down"))
    return SetOptions{"wavelength", b["step"].get<std::string>()};
  if (what == "reference" && b.contains("dbm") && b["dbm"].is_number())
    return SetOptions{"reference", exactText(b["dbm"].get<double>())};
  if (what == "relative" && b.contains("on") && b["on"].is_boolean())
    return SetOptions{"relative", b["on"].get<bool>() ? "on" : "off"};
  return std::nullopt;
}
std::string setHint(const std::string& what) {
  if (what == "wavelength") return "give {\"nm\": 1310} or {\"step\": \"up\"}";
  if (what == "reference") return "give {\"dbm\": -10}";
  return "give {\"on\": true}";
}

}  // namespace zumeter::serve
