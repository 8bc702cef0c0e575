/*
 * Turns JSON values into the text of the three formats. Both print overloads hand a Json request
 * to toJson; for the other formats they build string cells through cellText or formatValue and
 * join them with csvLine or tableLine. Nothing is kept between calls. addMeterColumn prints
 * nothing itself: it extends vectors the caller owns, in the shape tableLine takes.
 */
#include "Output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace zumeter {

namespace {
// A row shorter than the column list is filled up with null, so the result has one cell per column
// and print may index it by column number.
std::vector<std::string> formatted(const std::vector<json>& row, const std::vector<Column>& columns, Format format) {
  std::vector<std::string> cells;
  cells.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    cells.push_back(cellText(c < row.size() ? row[c] : json(), columns[c].decimals, format));
  }
  return cells;
}
}  // namespace

json Table::toJson() const {
  json rowsOut = json::array();
  for (const auto& row : rows) {
    json o = json::object();
    // The json type here keeps insertion order, so members come out in column order. A row that
    // ends early still gets the key, with null.
    for (std::size_t c = 0; c < columns.size(); ++c) o[columns[c].key] = c < row.size() ? row[c] : json();
    rowsOut.push_back(std::move(o));
  }
  return rowsOut;
}

json toJson(const Record& record) {
  json o = json::object();
  // A key that occurs twice keeps its first place and takes the later value.
  for (const auto& f : record) o[f.key] = f.value;
  return o;
}

std::string formatValue(const json& value, int decimals, bool onOff) {
  if (value.is_null()) return "-";
  if (value.is_boolean()) return value.get<bool>() ? (onOff ? "on" : "yes") : (onOff ? "off" : "no");
  if (value.is_array()) {
    std::string s;
    for (const auto& v : value) s += (s.empty() ? "" : ", ") + formatValue(v, decimals, onOff);
    return s;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (decimals < 0) {
      // As many decimals as the digits asked for need, in fixed notation for a spreadsheet.
      const int digits = -decimals;
      // For 5 digits, 0.012345 has log10 about -1.9, floored to -2, so 5 - 1 + 2 = 6 decimals;
      // 123.456 gives 5 - 1 - 2 = 2 and prints 123.46. Zero and non-finite values have no usable
      // logarithm and get digits - 1.
      decimals = v == 0 || !std::isfinite(v) ? digits - 1
                                             : digits - 1 - static_cast<int>(std::floor(std::log10(std::fabs(v))));
      // A large value would ask for negative decimals: 1234567 at 5 digits gives -2, raised to 0,
      // so its whole part is printed in full rather than rounded to 5 digits.
      decimals = std::clamp(decimals, 0, 24);
    } else {
      decimals = std::clamp(decimals, 0, 9);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
  }
  // Integers land here and ignore `decimals`: 1550 prints as 1550, not 1550.00.
  return value.dump();
}

double withoutNoise(double value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  // The rounding is a trip through text: 12 significant digits out, then the nearest double back
  // in. to_chars writes no terminator, so `end` bounds what from_chars reads.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 12).ptr;
  double clean = value;
  std::from_chars(buf, end, clean);
  return clean;
}

json withoutNoise(const json& value) {
  // Only floats make the trip; an integer sent through double would turn from 5 into 5.0 in the
  // JSON.
  return value.is_number_float() ? json(withoutNoise(value.get<double>())) : value;
}

std::string cellText(const json& value, int decimals, Format format, bool onOff) {
  // A spreadsheet reads an empty field as "no value"; a "-" would be text in a number column.
  if (value.is_null() && format == Format::Csv) return "";
  return formatValue(value, decimals, onOff);
}

// A cell is quoted only when it holds a comma, a quote or a line break, and a quote inside is
// doubled: a"b becomes "a""b".
std::string csvLine(const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) line += ',';
    const auto& c = cells[i];
    if (c.find_first_of(",\"\r\n") == std::string::npos) {
      line += c;
      continue;
    }
    line += '"';
    for (char ch : c) {
      if (ch == '"') line += '"';
      line += ch;
    }
    line += '"';
  }
  return line;
}

std::string tableLine(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
                      const std::vector<bool>& rightAlign) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) line += "  ";
    // A missing width counts as 0, and a cell longer than its width is printed whole, pushing the
    // rest of its line to the right.
    const std::size_t w = i < widths.size() ? widths[i] : 0;
    const std::size_t pad = w > cells[i].size() ? w - cells[i].size() : 0;
    const bool right = i < rightAlign.size() && rightAlign[i];
    if (right) line.append(pad, ' ');
    line += cells[i];
    // The last cell gets no padding on its right; the trim below also removes what an empty last
    // cell leaves behind.
    if (!right && i + 1 < cells.size()) line.append(pad, ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void print(std::ostream& out, const Record& record, Format format) {
  switch (format) {
    case Format::Json:
      out << toJson(record).dump(2) << "\n";
      return;
    case Format::Csv:
      out << csvLine({"key", "value", "unit"}) << "\n";
      for (const auto& f : record)
        out << csvLine({f.key, cellText(f.value, f.decimals, format, f.onOff), f.unit}) << "\n";
      return;
    case Format::Table: {
      std::size_t w = 0;
      for (const auto& f : record) w = std::max(w, f.label.size());
      for (const auto& f : record) {
        std::string value = formatValue(f.value, f.decimals, f.onOff);
        // A missing value prints as a bare "-", without its unit.
        if (!f.unit.empty() && !f.value.is_null()) value += " " + f.unit;
        // One more than the longest label, plus the two spaces tableLine puts between cells, sets
        // the values three spaces away.
        out << tableLine({f.label, value}, {w + 1, 0}, {false, false}) << "\n";
      }
      return;
    }
  }
}

void print(std::ostream& out, const Table& table, Format format) {
  if (format == Format::Json) {
    out << table.toJson().dump(2) << "\n";
    return;
  }
  // Holds the column numbers to print. From here on header, lines and widths are indexed by
  // position in `shown`, while table.rows is still indexed by column number.
  std::vector<std::size_t> shown;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const bool any = std::any_of(table.rows.begin(), table.rows.end(),
                                 [c](const auto& row) { return c < row.size() && !row[c].is_null(); });
    // A table without rows keeps its columns, or hideEmptyColumns would leave no header at all.
    // CSV ignores both kinds of hiding, so its columns do not depend on the data.
    const bool inTable = !table.columns[c].hideInTable && (!table.hideEmptyColumns || any || table.rows.empty());
    if (format == Format::Csv || inTable) shown.push_back(c);
  }
  std::vector<std::string> header;
  header.reserve(shown.size());
  for (auto c : shown) header.push_back(format == Format::Csv ? table.columns[c].key : table.columns[c].header);
  std::vector<std::vector<std::string>> lines;
  for (const auto& row : table.rows) {
    const auto all = formatted(row, table.columns, format);
    std::vector<std::string> cells;
    cells.reserve(shown.size());
    for (auto c : shown) cells.push_back(all[c]);
    lines.push_back(std::move(cells));
  }
  if (format == Format::Csv) {
    out << csvLine(header) << "\n";
    for (const auto& l : lines) out << csvLine(l) << "\n";
    return;
  }
  std::vector<std::size_t> widths(header.size());
  std::vector<bool> right(header.size(), false);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    widths[i] = header[i].size();
    for (std::size_t r = 0; r < lines.size(); ++r) {
      widths[i] = std::max(widths[i], lines[r][i].size());
      // One number is enough to right-align the whole column with its header; nulls and missing
      // cells do not count either way.
      if (table.rows[r].size() > shown[i] && table.rows[r][shown[i]].is_number()) right[i] = true;
    }
  }
  out << tableLine(header, widths, right) << "\n";
  for (const auto& l : lines) out << tableLine(l, widths, right) << "\n";
}

std::string isoUtc(std::chrono::system_clock::time_point t) {
  // From the calendar types rather than gmtime_r, which Windows does not have.
  using namespace std::chrono;
  // floor rounds towards the past before 1970 too, so the time left after taking off the day is
  // never negative.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

void addMeterColumn(const std::vector<std::string>& labels, Format format, std::vector<std::size_t>& widths,
                    std::vector<bool>& right, std::vector<std::string>& header) {
  // Starts at 5, the length of the METER heading. The column is appended, so the vectors must
  // still be empty for it to come first.
  std::size_t w = 5;
  for (const auto& t : labels) w = std::max(w, t.size());
  widths.push_back(w);
  right.push_back(false);
  header.emplace_back(format == Format::Csv ? "meter" : "METER");
}

}  // namespace zumeter
