/*
 * Prints the records of one or several meters in the format of the session's options. CSV and
 * table output goes out meter by meter, while JSON objects gather in one array that is written
 * after the loop, even when it is empty.
 */
#include "Meters.h"

namespace zumeter {

void printRecords(std::ostream& out, Session& s, const std::vector<Shown<Record>>& shown, bool asList) {
  const Format format = s.options().format;
  if (s.meterCount() == 1 && !asList) {
    if (shown.front().value) print(out, *shown.front().value, format);
    return;
  }
  json all = json::array();
  if (format == Format::Csv) out << csvLine({"meter", "key", "value", "unit"}) << "\n";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (!shown[i].value) continue;
    const MeterLabel meter = s.label(i);
    const Record& r = *shown[i].value;
    switch (format) {
      case Format::Json: {
        json o = {{"meter", meter.toJson()}};
        // Named, because items() only refers to its object: a temporary would be gone before the
        // loop runs.
        const json fields = toJson(r);
        for (const auto& [key, value] : fields.items()) o[key] = value;
        all.push_back(std::move(o));
        break;
      }
      case Format::Csv:
        for (const auto& f : r)
          out << csvLine({meter.text(), f.key, cellText(f.value, f.decimals, format, f.onOff), f.unit}) << "\n";
        break;
      case Format::Table:
        out << (i > 0 ? "\n" : "") << "Meter " << meter.text() << "\n";
        print(out, r, format);
        break;
    }
  }
  if (format == Format::Json) out << all.dump(2) << "\n";
}

}  // namespace zumeter
