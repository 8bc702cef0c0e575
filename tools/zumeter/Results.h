#pragma once
// The library's results as printed values: a failed one becomes null (printed "-" in a table, null
// in JSON, an empty CSV field), never a number, and the command ends with the failure's exit
// status once its output is out.

#include <ZUDrvNet/Meter.h>

#include <optional>
#include <string>
#include <utility>

#include "Output.h"
#include "Session.h"

namespace zumeter {

class Results {
 public:
  explicit Results(std::string during) : during_(std::move(during)) {}

  template <typename T, typename F>
  json take(const zudrv::Result<T>& r, F&& toJson) {
    if (r) return std::forward<F>(toJson)(*r);
    note(r.error());
    return json();
  }
  // A setting: true when it went through.
  bool take(const zudrv::Status& s) {
    if (!s) note(s.error());
    return s.has_value();
  }
  // The first failure counts, except that a lost link outranks every other.
  void note(const zudrv::Error& e) {
    if (!first_ || (e.kind() == zudrv::ErrorKind::LinkLost && first_->kind() != zudrv::ErrorKind::LinkLost)) first_ = e;
  }
  [[nodiscard]] const std::optional<zudrv::Error>& failure() const { return first_; }
  // Throws the ToolError of the failure noted, if any.
  void finish() const {
    if (first_) throw toolError(*first_, during_);
  }

 private:
  std::string during_;
  std::optional<zudrv::Error> first_;
};

inline json nm(const zudrv::Nm& v) { return v.nm; }
inline json dbm(const zudrv::Dbm& v) { return v.dbm; }
inline json db(const zudrv::Db& v) { return v.db; }
// An absent value (no wavelength in the code, no return-loss function) is null.
inline json nmOrNull(const std::optional<zudrv::Nm>& v) { return v ? nm(*v) : json(); }
inline json dbOrNull(const std::optional<zudrv::Db>& v) { return v ? db(*v) : json(); }

}  // namespace zumeter
