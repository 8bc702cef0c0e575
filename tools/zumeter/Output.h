#pragma once
// The three ways zumeter prints results: an aligned table for people, one JSON object for scripts,
// CSV for spreadsheets. Values travel as JSON values; null is "not available": "-" in a table,
// null in JSON, an empty field in CSV.

#include <chrono>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zumeter {

// ISO 8601 in UTC with milliseconds, for logs: 2026-12-24T11:59:25.123Z.
std::string isoUtc(std::chrono::system_clock::time_point t);

using json = nlohmann::ordered_json;

enum class Format { Table, Json, Csv };

// The first column of rows from several meters: the meter, as wide as its longest label.
void addMeterColumn(const std::vector<std::string>& labels, Format format, std::vector<std::size_t>& widths,
                    std::vector<bool>& right, std::vector<std::string>& header);

// Decimals apply to floating-point values in tables and CSV; JSON keeps the full value.
// Decimals below zero ask for that many significant digits instead (significant(5)): a power in
// mW or pW has as many digits as it needs, however small.
constexpr int significant(int digits) { return -digits; }
// The value as the arithmetic meant it: 12 significant digits, so that JSON shows -80.02 and not
// the -80.01999999999998 a conversion back and forth leaves. Far finer than any reading.
double withoutNoise(double value);
json withoutNoise(const json& value);
struct Column {
  std::string key;
  std::string header;
  int decimals = 2;
  bool hideInTable = false;  // for scripts only, e.g. a long name beside a short one
};

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<json>> rows;
  // Leaves out, in the readable table only, columns that hold no value in any row.
  bool hideEmptyColumns = false;

  [[nodiscard]] json toJson() const;  // an array of objects keyed by column key
};

// One named value of a single result, e.g. the power of `zumeter read`.
struct Field {
  std::string key;
  std::string label;
  json value;
  std::string unit;
  int decimals = 2;
  bool onOff = false;  // a mode: on/off rather than yes/no
};
using Record = std::vector<Field>;

json toJson(const Record& record);
// Arrays print as a list; booleans as yes/no, or on/off for modes.
std::string formatValue(const json& value, int decimals, bool onOff = false);
// formatValue for one table cell or CSV field: a missing value is "-" in a table, empty in CSV.
std::string cellText(const json& value, int decimals, Format format, bool onOff = false);
std::string csvLine(const std::vector<std::string>& cells);
// Cells padded to `widths`, text left-aligned and numbers right-aligned, two spaces apart.
std::string tableLine(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
                      const std::vector<bool>& rightAlign);

void print(std::ostream& out, const Record& record, Format format);
void print(std::ostream& out, const Table& table, Format format);

}  // namespace zumeter
