// The configuration file (zumeter serve --config): a file someone else wrote is outside input, so
// each way it can be wrong is refused with exit 2 and a message that names the file, the line and
// the key; nothing is searched or served before it is read whole.

#ifdef ZUMETER_PATH

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/Subprocess.h"

namespace {

// Each fault is a TOML text paired with the start of the complaint it must draw. The table of
// pairs feeds the first test, which writes each text to a file of its own, runs the real program
// on it to the end and checks exit status, stderr and stdout. The later tests use the same writer
// and runner for faults that need a special file or a second source of meters.
struct BadFile {
  const char* text;
  const char* said;  // after "FILE:"
};

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// program is started on the path. Binary mode keeps every byte, NUL and 255 included, as given.
std::string writeConfig(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

const BadFile kBadFiles[] = {
    {"listen = \n", "1: "},  // not TOML
    {"[serve]\nlisten = \"a\"\nlisten = \"b\"\n", "3: "},
    {"[[meter]]\nname = \"a\"\ndevice = \"/dev/null\"\nserial = -1\n", "4: key meter[1].serial: give the serial"},
    {"[[meter]]\nname = \"a\"\ndevice = \"/dev/null\"\nserial = 4294967296\n", "4: key meter[1].serial:"},
    {"[[meter]]\nname = \"a\"\ndevice = \"/dev/null\"\nserial = \"4660\"\n", "4: key meter[1].serial:"},
    {"[[meter]]\ndevice = \"/dev/null\"\n", "1: key meter[1].name: is missing"},
    {"[[meter]]\nname = \"a\"\n", "1: key meter[1].device: is missing"},
    {"[[meter]]\n\nname = \"a/../b\"\ndevice = \"x\"\n", "3: key meter[1].name: \"a/../b\" is not a name"},
    {"[[meter]]\nname = \"\"\ndevice = \"x\"\n", "1: key meter[1].name: is missing or empty"},
    {"[[meter]]\nname = \"a\"\ndevice = \"x\"\ncolour = 1\n", "4: key meter[1].colour: is not a key of a meter"},
    {"[[meter]]\nname = \"a\"\ndevice = \"x\"\n[[meter]]\nname = \"a\"\ndevice = \"y\"\n", "4: key meter[2].name:"},
    {"[[meter]]\nname = \"a\"\ndevice = \"x\"\n[[meter]]\nname = \"b\"\ndevice = \"x\"\n", "4: key meter[2].device:"},
    {"[[meter]]\nname = \"a\"\ndevice = \"x\"\nmin = \"loud\"\n", "4: key meter[1].min: \"loud\" is not a number"},
    {"[[meter]]\nname = \"a\"\ndevice = \"x\"\nmax = \"0mW\"\n", "4: key meter[1].max: \"0mW\" is no power above"},
    {"[[meter]]\nname = \"a\"\ndevice = \"x\"\nmax = 2000\n", "4: key meter[1].max: \"2000\" is out of range"},
    {"[[meter]]\nname = \"a\"\ndevice = \"x\"\nmin = true\n", "4: key meter[1].min: give a level"},
    {"[[meter]]\nname = \"a\"\ndevice = \"x\"\nmin = -10\nmax = \"0.01mW\"\n", "4: key meter[1].min: is above"},
    {"meter = 1\n", "1: key meter: give each meter as a [[meter]] table"},
    {"[sever]\nlisten = \"a\"\n", "1: key sever: is not a table of the file"},
    {"serve = 5\n", "1: key serve: give it as a [serve] table"},
    {"[serve]\nlisen = \"127.0.0.1:1\"\n", "2: key serve.lisen: is not a key of [serve]"},
    {"[serve]\nlisten = 8080\n", "2: key serve.listen: give a string"},
    {"[serve]\nlisten = [\"a\"]\n", "2: key serve.listen: is an array"},
    {"[serve]\ninterval_ms = 10\n", "2: key serve.interval_ms: give a number from 50 to 3600000"},
    {"[serve]\ninterval_ms = nan\n", "2: key serve.interval_ms:"},
    {"[serve]\nallow_set = \"yes\"\n", "2: key serve.allow_set: give true or false"},
    {"[serve]\ntoken_file = \"\"\n", "2: key serve.token_file: is empty"},
    {"[mqtt]\nurl = \"http://broker/t\"\n", "2: key mqtt.url: "},
    {"[mqtt]\nqueue_limit = 0\n", "2: key mqtt.queue_limit: give a whole number from 1"},
    {"\n\n[mqtt]\nuser = \"u\"\npassword = \"secret\"\n", "5: key mqtt.password: is not a key of [mqtt]"},
};

TEST(ToolConfig, EachFaultOfTheFileIsNamedByFileLineAndKey) {
  int n = 0;
  for (const auto& c : kBadFiles) {
    const std::string path = writeConfig("bad_" + std::to_string(n++) + ".toml", c.text);
    const auto r = zutest::run(ZUMETER_PATH, {"serve", "--listen", "127.0.0.1:0", "--config", path});
    // Exactly 2, since the runner gives 127 when the program could not be executed and 128 when a
    // signal killed it.
    EXPECT_EQ(r.status, 2) << c.text << r.err;
    // Only the beginning is matched, so an entry such as "1: " pins the line and leaves the
    // wording after it free.
    EXPECT_NE(r.err.find("zumeter: " + path + ":" + c.said), std::string::npos) << c.text << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << c.text;
  }
}

TEST(ToolConfig, AFileThatIsMissingTooLargeOrBinaryIsRefused) {
  // 2u << 20 is 2097152 characters, all inside one TOML comment, so size is the only thing wrong
  // with this file.
  const std::string big = writeConfig("big.toml", "# " + std::string(2u << 20, 'x') + "\n");
  // The length 9 is needed because of the embedded NUL: without it the string would end after the
  // opening quote, at 5 bytes.
  const std::string binary = writeConfig("binary.toml", std::string("a = \"\0\xff\"\n", 9));
  for (const auto& [path, said] : {std::pair{::testing::TempDir() + "none.toml", "cannot read the configuration file"},
                                   std::pair{big, "is larger than a configuration file"}, std::pair{binary, ":1: "}}) {
    const auto r = zutest::run(ZUMETER_PATH, {"serve", "--config", path});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  }
}

// The file is valid by itself and --simulate supplies a meter too, so the refusal comes from the
// combination.
TEST(ToolConfig, MetersInTheFileAndOnTheCommandLineDoNotGoTogether) {
  const std::string path = writeConfig("both.toml", "[[meter]]\nname = \"a\"\ndevice = \"/dev/null\"\n");
  const auto r = zutest::run(ZUMETER_PATH, {"--simulate", "serve", "--config", path});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("names the meters, and so does the command line"), std::string::npos) << r.err;
}

}  // namespace

#endif  // ZUMETER_PATH
