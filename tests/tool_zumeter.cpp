// zumeter end to end: the built tool as a subprocess against its built-in simulated meter on a
// pseudo-terminal; its output parsed back, its exit statuses and its stderr lines checked.
// Built only with the tool (ZUMETER_PATH comes from the build).

#ifdef ZUMETER_PATH

#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZUDrvNet/ports/RS232.h"
#include "zusim/LiveSim.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 30s;

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> csvCells(const std::string& line) {
  // zumeter quotes no cell of these outputs: labels and numbers hold no commas.
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ',')) cells.push_back(cell);
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

// Runs zumeter with `args`; `whileRunning` (if given) is called with the child's pid and the path
// of its stdout once it runs, to signal it.
Outcome zumeter(std::vector<std::string> args, void (*whileRunning)(pid_t, const std::string&) = nullptr) {
  const std::string dir = ::testing::TempDir();
  const std::string outPath = dir + "zumeter_out_" + std::to_string(::getpid());
  const std::string errPath = dir + "zumeter_err_" + std::to_string(::getpid());
  std::vector<char*> argv;
  std::string exe = ZUMETER_PATH;
  argv.push_back(exe.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome r;
  if (pid < 0) return r;
  if (whileRunning) whileRunning(pid, outPath);
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  int ws = 0;
  while (::waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      ADD_FAILURE() << "zumeter did not finish within the limit";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

// A failure is one line on stderr that names itself as zumeter's.
void expectOneLineError(const Outcome& r) {
  const auto l = lines(r.err);
  ASSERT_EQ(l.size(), 1u) << r.err;
  EXPECT_EQ(l[0].rfind("zumeter: ", 0), 0u) << l[0];
}

TEST(ToolZumeter, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inErr;  // part of the one stderr line; empty for success
    std::string inOut;
  };
  const Case cases[] = {
      {{"--device", "/nonexistent/ttyUSB9", "find"}, 4, "no such device: /nonexistent/ttyUSB9", ""},
      {{"--device", "/dev/null", "find"}, 5, "/dev/null is not a serial device", ""},
      {{"--device", "", "find"}, 2, "--device needs a path", ""},
      {{"--device", "usb:0000:0000", "find"}, 4, "no USB-serial adapter matches usb:0000:0000", ""},
      {{"--device", "usb:xyz", "find"}, 2, "bad USB selector", ""},
      {{"--port", "16", "find"}, 2, "--port", ""},
      {{"--simulate", "--port", "3", "find"}, 2, "excludes", ""},
      {{"frobnicate"}, 2, "see 'zumeter --help'", ""},
      {{"--simulate", "set", "hold", "maybe"}, 2, "on or off", ""},
      // Outside the wavelength code's range the library would send code 0: refused before sending.
      {{"--simulate", "set", "wavelength", "2000"}, 8, "cannot take a wavelength of 2000 nm", ""},
      // In range, but not a wavelength this meter measures at: refused before it is sent.
      {{"--simulate", "set", "wavelength", "1490"}, 8, "does not measure at 1490 nm; it measures at 1310, 1550", ""},
      // Beyond 99.99 the library would send 0.00 dBm.
      {{"--simulate", "set", "reference", "-150"}, 8, "cannot take a reference of -150 dBm", ""},
      {{"--simulate", "set", "source", "3"}, 8, "no light-source device 3", ""},
      {{"--simulate", "--csv", "set", "reference", "-7.25"}, 0, "", "reference_dbm,-7.25,dBm"},
      {{"--simulate", "set", "wavelength", "up"}, 0, "", "1550 nm"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome r = zumeter(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      expectOneLineError(r);
      EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    }
  }
}

TEST(ToolZumeter, APortAnotherProgramHoldsIsReportedBusy) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  ZURS232::RS232::SetDevicePath(9, slave);
  ZURS232::RS232 holder;  // this test process is the other program
  ASSERT_TRUE(holder.Open(9, 9600));

  const Outcome r = zumeter({"--device", slave, "find"});
  EXPECT_EQ(r.status, 5) << r.err;
  expectOneLineError(r);
  EXPECT_NE(r.err.find(slave + " is in use by another program"), std::string::npos) << r.err;

  holder.Close();
  ZURS232::RS232::SetDevicePath(9, "");
  ::close(master);
}

TEST(ToolZumeter, FindAndReadReportTheSimulatedMeter) {
  const Outcome find = zumeter({"--simulate", "--json", "find"});
  ASSERT_EQ(find.status, 0) << find.err;
  const json id = json::parse(find.out);
  EXPECT_EQ(id["port"], 1);
  EXPECT_EQ(id["serial_number"], 4660);
  EXPECT_EQ(id["firmware_version"], "5.17");
  EXPECT_EQ(id["return_loss_supported"], true);
  EXPECT_EQ(id["device"].get<std::string>().rfind("/dev/", 0), 0u);

  const zusim::LiveState live;
  const Outcome read = zumeter({"--simulate", "--json", "read"});
  ASSERT_EQ(read.status, 0) << read.err;
  const json v = json::parse(read.out);
  EXPECT_DOUBLE_EQ(v["power_dbm"].get<double>(), live.powerDbm);
  EXPECT_DOUBLE_EQ(v["reference_dbm"].get<double>(), live.referenceDbm);
  EXPECT_EQ(v["wavelength_nm"].get<double>(), live.wavelength());
  ASSERT_EQ(v["wavelengths_nm"].size(), live.wavelengths.size());
  for (std::size_t i = 0; i < live.wavelengths.size(); ++i) EXPECT_EQ(v["wavelengths_nm"][i].get<double>(), live.wavelengths[i]);
  EXPECT_EQ(v["source_devices"], live.sourceWavelengths.size());
  EXPECT_EQ(v["source_device"], live.currentDevice);
  EXPECT_DOUBLE_EQ(v["return_loss_db"].get<double>(), live.returnLossDb);
  EXPECT_EQ(v["relative_mode"], false);
}

TEST(ToolZumeter, ACaptureReplaysToTheSameResultAndADifferentRunIsReported) {
  const std::string capture = ::testing::TempDir() + "zumeter_capture_" + std::to_string(::getpid()) + ".txt";
  const Outcome recorded = zumeter({"--simulate", "--record", capture, "--json", "read"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const Outcome replayed = zumeter({"--replay", capture, "--json", "read"});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(json::parse(replayed.out), json::parse(recorded.out));

  const Outcome other = zumeter({"--replay", capture, "find"});
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.err.find("left the capture"), std::string::npos) << other.err;
  ::unlink(capture.c_str());
}

TEST(ToolZumeter, MemoryAsJsonAndCsvAgree) {
  const Outcome j = zumeter({"--simulate", "--json", "memory"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.err, "");  // no progress bar when stderr is not a terminal
  const json mem = json::parse(j.out);
  ASSERT_GT(mem["count"].get<int>(), 0);
  ASSERT_EQ(mem["used"], mem["cells"].size());
  ASSERT_GT(mem["used"].get<int>(), 0);

  const Outcome c = zumeter({"--simulate", "--csv", "memory"});
  ASSERT_EQ(c.status, 0) << c.err;
  const auto rows = lines(c.out);
  ASSERT_FALSE(rows.empty());
  const auto header = csvCells(rows[0]);
  auto col = [&](const std::string& key) {
    const auto it = std::find(header.begin(), header.end(), key);
    EXPECT_NE(it, header.end()) << key;
    return static_cast<std::size_t>(it - header.begin());
  };
  // One CSV row per stored wavelength, in the order of the JSON cells.
  std::size_t row = 1;
  bool sawBiDir = false;
  for (const auto& cell : mem["cells"]) {
    SCOPED_TRACE(cell.dump());
    ASSERT_FALSE(cell["type"].is_null());
    EXPECT_FALSE(cell["label"].get<std::string>().empty());
    for (const auto& w : cell["wavelengths"]) {
      ASSERT_LT(row, rows.size());
      const auto cells = csvCells(rows[row++]);
      ASSERT_EQ(cells.size(), header.size());
      EXPECT_EQ(cells[col("index")], std::to_string(cell["index"].get<int>()));
      EXPECT_EQ(cells[col("label")], cell["label"].get<std::string>());
      EXPECT_NEAR(std::stod(cells[col("wavelength_nm")]), w["wavelength_nm"].get<double>(), 0.5);
      if (w["power_dbm"].is_null()) {
        EXPECT_EQ(cells[col("power_dbm")], "-");
      } else {
        EXPECT_NEAR(std::stod(cells[col("power_dbm")]), w["power_dbm"].get<double>(), 0.005);
      }
    }
    // A two-way cell carries the far unit's values; a meter cell has no return loss.
    if (cell["type"] == 6) {
      sawBiDir = true;
      EXPECT_FALSE(cell["wavelengths"][0]["remote_power_dbm"].is_null());
      EXPECT_FALSE(cell["remote_serial"].is_null());
    }
    if (cell["type"] == 2) {
      EXPECT_TRUE(cell["wavelengths"][0]["return_loss_db"].is_null());
    }
  }
  EXPECT_EQ(row, rows.size());
  EXPECT_TRUE(sawBiDir);
}

TEST(ToolZumeter, WatchPrintsReadingsAndReportsAnUnplugMidWatch) {
  const zusim::LiveState live;
  const Outcome csv = zumeter({"--simulate", "--csv", "watch", "-n", "3", "-i", "100"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto rows = lines(csv.out);
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_EQ(rows[0], "seq,time_s,power_dbm,wavelength_nm,reference_dbm,relative_db");
  long long lastSeq = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto cells = csvCells(rows[i]);
    ASSERT_EQ(cells.size(), 6u);
    EXPECT_GT(std::stoll(cells[0]), lastSeq);
    lastSeq = std::stoll(cells[0]);
    EXPECT_NEAR(std::stod(cells[2]), live.powerDbm, 0.005);
    EXPECT_NEAR(std::stod(cells[5]), live.powerDbm - live.referenceDbm, 0.005);
  }

  const Outcome lost = zumeter({"--simulate", "--json", "watch", "-n", "10", "-i", "100", "--simulate-unplug-after", "2"});
  EXPECT_EQ(lost.status, 6);
  expectOneLineError(lost);
  EXPECT_NE(lost.err.find("stopped answering after 2 readings"), std::string::npos) << lost.err;
  const auto jl = lines(lost.out);
  ASSERT_EQ(jl.size(), 2u) << lost.out;
  for (const auto& l : jl) EXPECT_NEAR(json::parse(l)["power_dbm"].get<double>(), live.powerDbm, 0.005);
}

TEST(ToolZumeter, CtrlCEndsWatchCleanlyAndWritesThePlot) {
  const std::string plot = ::testing::TempDir() + "zumeter_plot_" + std::to_string(::getpid()) + ".svg";
  const Outcome r = zumeter({"--simulate", "-v", "watch", "-i", "100", "--plot", plot}, [](pid_t pid, const std::string& out) {
    // Ctrl-C once two readings are out.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && lines(slurp(out)).size() < 3) std::this_thread::sleep_for(20ms);
    ::kill(pid, SIGINT);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(lines(r.out).size(), 3u) << r.out;
  // -v shows the packets, the search's first leave packet among them.
  EXPECT_NE(r.err.find("packet > 00 00 00 FF"), std::string::npos);
  EXPECT_EQ(r.err.find("zumeter: "), std::string::npos) << r.err;
  const std::string svg = slurp(plot);
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  ::unlink(plot.c_str());
}

}  // namespace

#endif  // ZUMETER_PATH
