#pragma once
// The readings of one plotted series in constant memory: a fixed number of columns, each with the
// min, max, mean and count of its readings. When every column is taken, neighbours merge pairwise
// and each column takes twice as many readings, so a run of days costs what a minute costs.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zumeter::plot {

struct Bucket {
  double tFirst = 0;  // seconds of its first and last reading, failed ones included
  double tLast = 0;
  double min = 0;  // of the good readings; meaningless while count is 0
  double max = 0;
  double sum = 0;
  std::uint64_t count = 0;     // good readings
  std::uint64_t readings = 0;  // all of them, failed ones too

  [[nodiscard]] bool empty() const { return count == 0; }
  [[nodiscard]] double mean() const { return count == 0 ? 0.0 : sum / static_cast<double>(count); }
  void merge(const Bucket& later) {
    if (later.count > 0) {
      min = count == 0 ? later.min : std::min(min, later.min);
      max = count == 0 ? later.max : std::max(max, later.max);
    }
    tLast = later.tLast;
    sum += later.sum;
    count += later.count;
    readings += later.readings;
  }
};

class Series {
 public:
  static constexpr std::size_t kColumns = 1000;

  explicit Series(std::string name = {}, std::size_t columns = kColumns)
      : name_(std::move(name)), columns_(std::max<std::size_t>(2, columns + columns % 2)) {
    buckets_.reserve(columns_);
  }

  void add(double seconds, double value) {
    // A value that is no number would spoil its column's min and max; it is a gap like a failure.
    if (!std::isfinite(value)) return addFailed(seconds);
    Bucket& b = slot(seconds);
    b.min = b.count == 0 ? value : std::min(b.min, value);
    b.max = b.count == 0 ? value : std::max(b.max, value);
    b.sum += value;
    ++b.count;
  }
  // A failed reading takes its place in time; a column of failures alone is a gap.
  void addFailed(double seconds) { slot(seconds); }

  [[nodiscard]] const std::vector<Bucket>& buckets() const { return buckets_; }
  // Readings per column; 1 while no column has been merged.
  [[nodiscard]] std::uint64_t width() const { return width_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  Bucket& slot(double seconds) {
    if (buckets_.empty() || buckets_.back().readings == width_) {
      if (buckets_.size() == columns_) halve();
      // After halving every column is full again.
      Bucket fresh;
      fresh.tFirst = seconds;
      buckets_.push_back(fresh);
    }
    Bucket& b = buckets_.back();
    b.tLast = seconds;
    ++b.readings;
    return b;
  }
  void halve() {
    for (std::size_t i = 0; i < columns_ / 2; ++i) {
      Bucket merged = buckets_[2 * i];
      merged.merge(buckets_[2 * i + 1]);
      buckets_[i] = merged;
    }
    buckets_.resize(columns_ / 2);
    width_ *= 2;
  }

  std::string name_;
  std::size_t columns_;
  std::uint64_t width_ = 1;
  std::vector<Bucket> buckets_;
};

}  // namespace zumeter::plot
