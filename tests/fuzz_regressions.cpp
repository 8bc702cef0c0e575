// The fuzz targets replayed over their saved inputs: every finding the fuzzers made is kept in
// fuzz/regressions/<target>/, and the seed corpus in fuzz/corpus/<target>/ runs too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "targets/FuzzTargets.h"
#include "targets/Harness.h"

namespace {

namespace fs = std::filesystem;

// Replays saved byte files through the fuzz entry points and fails when one of them reports a
// finding. The suite is instantiated over kTargets, so a target's name selects both its input
// directories and its test name. During a run the harness hands messages to the handler set in
// SetUp, which collects them in findings for the check after each file.
struct Target {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
constexpr Target kTargets[] = {
    {"reply_path", zufuzz::ReplyPath},     {"stored_results", zufuzz::StoredResults},
    {"autotest", zufuzz::AutoTestResults}, {"telnet", zufuzz::TelnetStream},
    {"scpi", zufuzz::ScpiParser},
};

// A missing directory gives an empty list. Directory iteration has no specified order, so sorting
// keeps the replay order the same from run to run.
std::vector<fs::path> inputs(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzRegressions : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    // The handler captures this, so TearDown has to replace it before the fixture is destroyed.
    zufuzz::setFindingHandler([this](const std::string& what) { findings.push_back(what); });
  }
  void TearDown() override { zufuzz::setFindingHandler({}); }
  std::vector<std::string> findings;
};

TEST_P(FuzzRegressions, SavedInputsReplayWithoutFindings) {
  const fs::path root = ZUDRVNET_FUZZ_DIR;
  const auto seeds = inputs(root / "corpus" / GetParam().name);
  // An empty corpus fails the test but does not stop it, so the regressions still run.
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << GetParam().name;
  auto files = inputs(root / "regressions" / GetParam().name);
  files.insert(files.end(), seeds.begin(), seeds.end());
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Cleared per file, so that a finding is reported under the path in the trace.
    findings.clear();
    GetParam().run(data.data(), data.size());
    EXPECT_THAT(findings, ::testing::IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
