/*
 * Maps the JSON of a settings PUT to the quantity and text value that zumeter set takes. Only
 * shape and type are judged here; the caller passes the result to checkSetValue().
 */
#include "Settings.h"

#include "Arguments.h"
#include "Output.h"

namespace zumeter::serve {

std::optional<SetOptions> setOptions(const std::string& what, const std::string& body) {
  // With exceptions off, broken JSON yields a discarded value, which is no object and so ends as
  // nullopt.
  const json b = json::parse(body, nullptr, false);
  if (!b.is_object()) return std::nullopt;
  // A numeric nm wins over a step given beside it.
  if (what == "wavelength" && b.contains("nm") && b["nm"].is_number())
    return SetOptions{"wavelength", decimalText(b["nm"].get<double>())};
  if (what == "wavelength" && b.contains("step") && b["step"].is_string() && (b["step"] == "up" || b["step"] == "down"))
    return SetOptions{"wavelength", b["step"].get<std::string>()};
  if (what == "reference" && b.contains("dbm") && b["dbm"].is_number())
    return SetOptions{"reference", decimalText(b["dbm"].get<double>())};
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
