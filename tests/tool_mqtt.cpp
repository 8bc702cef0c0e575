// zumeter's --mqtt against Debian's mosquitto broker, started here on a free port: every reading
// arrives in order as the command's JSON row, the retained state around it (serve's as its link
// goes), none lost while the broker restarts (within the bound; beyond it counted), the last will
// on SIGKILL, passwords.

#ifdef ZUMETER_PATH

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/Subprocess.h"

namespace {

using nlohmann::json;

const char* const kBroker = "/usr/sbin/mosquitto";
const char* const kSub = "/usr/bin/mosquitto_sub";
const char* const kPub = "/usr/bin/mosquitto_pub";
const char* const kPasswd = "/usr/bin/mosquitto_passwd";

// The four programs are needed together, so one that is missing or not executable is enough for
// false.
bool brokerInstalled() {
  for (const char* p : {kBroker, kSub, kPub, kPasswd})
    if (::access(p, X_OK) != 0) return false;
  return true;
}

// A macro, because GTEST_SKIP returns from the function it stands in. Inside a helper function it
// would leave only the helper, and the test would go on without a broker.
#define NEED_BROKER() \
  if (!brokerInstalled()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed: --mqtt is not tested"

// The address is zeroed, so bind asks for port 0 and the kernel picks a free one, which
// getsockname then reads back. The socket is closed before returning so that the broker can bind
// the port. A port on which nothing listens is also what the test of an unreachable broker needs.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// True when something listens on the port. The connection is closed at once either way, as only
// the attempt matters.
bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The process id keeps test programs that run at the same time apart, and the counter keeps the
// directories of one process apart.
std::string freshDir() {
  static int n = 0;
  const std::string d = ::testing::TempDir() + "mqtt_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
  ::mkdir(d.c_str(), 0700);
  return d;
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before a program started next reads it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The broker on a port of its own, with `more` in its configuration; start() again restarts it.
struct Broker {
  // `port` and `dir` are declared before `proc` and so are set by the time the configuration is
  // written. Anonymous access is switched on unless `more` has a line of its own about it, as the
  // password test does. The file is written once, and a restart reads the same port and settings
  // from it.
  explicit Broker(const std::string& more = "") : port(freePort()), dir(freshDir()) {
    // As root the broker would become the user mosquitto, who may not read the test's files.
    writeFile(dir + "/mosquitto.conf",
              "listener " + std::to_string(port) + " 127.0.0.1\n" + (::geteuid() == 0 ? "user root\n" : "") +
                  (more.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "") + more);
    start();
  }
  void start() {
    proc = std::make_unique<zutest::Subprocess>(kBroker, std::vector<std::string>{"-c", dir + "/mosquitto.conf"});
    // Waits until the port accepts connections; a client started earlier would be refused.
    EXPECT_TRUE(zutest::eventually([&] { return accepts(port); })) << "the broker did not start: " << proc->err();
  }
  void stop() {
    // The old process is waited for before it is let go, as start() wants the same port again.
    proc->wait(true);
    proc.reset();
  }
  [[nodiscard]] std::string url(const std::string& topic) const {
    return "mqtt://127.0.0.1:" + std::to_string(port) + "/" + topic;
  }
  int port;
  std::string dir;
  std::unique_ptr<zutest::Subprocess> proc;
};

struct Message {
  std::string topic;
  std::string payload;
};

// mosquitto_sub on TOPIC/#, subscribed once it has printed the retained TOPIC/ping.
struct Subscriber {
  // `client`: the login or TLS options of both mosquitto_pub and mosquitto_sub.
  Subscriber(const Broker& b, const std::string& topic, std::vector<std::string> more = {},
             const std::vector<std::string>& client = {}) {
    const std::string port = std::to_string(b.port);
    std::string pub = std::string(kPub) + " -h 127.0.0.1 -p " + port;
    for (const auto& a : client) pub += " " + a;
    // A retained message is handed to whoever subscribes later, so the ping arrives however long
    // mosquitto_sub takes to start. Once it is printed the subscription stands, and nothing that
    // zumeter publishes from then on is missed.
    EXPECT_EQ(std::system((pub + " -r -t " + topic + "/ping -m ready").c_str()), 0);
    more.insert(more.end(), client.begin(), client.end());
    // -v prints the topic before the payload, which until() relies on to tell them apart. -q 1
    // asks for delivery at least once.
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", port, "-v", "-q", "1", "-t", topic + "/#"};
    args.insert(args.end(), more.begin(), more.end());
    proc = std::make_unique<zutest::Subprocess>(kSub, args);
    // This also takes the ping out of the output, so until() begins with zumeter's messages. It
    // has to be the first line, hence a topic that holds no retained state yet.
    EXPECT_EQ(proc->line(), topic + "/ping ready");
  }
  ~Subscriber() { proc->wait(true); }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  // Messages up to and including the first that `last` accepts; fewer when none comes for 10 s.
  template <typename P>
  std::vector<Message> until(P last) {
    std::vector<Message> got;
    // line() gives an empty string when nothing more comes. What follows an accepted message stays
    // unread, so a second call of until() carries on from there.
    for (std::string l = proc->line(); !l.empty(); l = proc->line()) {
      // Split at the first space only: topics here have none, while a JSON payload may.
      // "lab/1/state found" gives "lab/1/state" and "found"; a line with no space is all topic.
      const auto space = l.find(' ');
      got.push_back({l.substr(0, space), space == std::string::npos ? "" : l.substr(space + 1)});
      if (last(got.back())) break;
    }
    return got;
  }
  std::unique_ptr<zutest::Subprocess> proc;
};

using zutest::Outcome;

Outcome zumeter(const std::vector<std::string>& args) { return zutest::run(ZUMETER_PATH, args); }

// A state message's state: {"state": ..., "time": ..., "reason": ...}, its time ISO 8601 UTC (the
// will has none); empty for anything else.
std::string stateOf(const std::string& payload) {
  const auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("state") || !j.contains("reason")) return {};
  if (j["state"] != "offline" &&
      !(j.contains("time") && j["time"].is_string() && j["time"].get<std::string>().back() == 'Z'))
    return {};
  return j["state"].get<std::string>();
}

bool isState(const Message& m, const std::string& state) {
  return m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/state") == 0 && stateOf(m.payload) == state;
}

// The retained state a new subscriber gets.
std::string retainedState(const Broker& b, const std::string& topic) {
  zutest::Subprocess p(kSub, {"-p", std::to_string(b.port), "-C", "1", "-W", "10", "-t", topic + "/+/state"});
  return stateOf(p.line());
}

// The seq of each reading, in the order they came.
std::vector<int> sequence(const std::vector<Message>& got) {
  // State messages are passed over, so the result is empty when no reading came. Repeats are kept
  // as they arrived.
  std::vector<int> seq;
  for (const auto& m : got)
    if (m.topic.find("/reading") != std::string::npos) seq.push_back(json::parse(m.payload)["seq"].get<int>());
  return seq;
}

TEST(ToolMqtt, EveryReadingArrivesInOrderAsTheJsonRowBetweenFoundAndStopped) {
  NEED_BROKER();
  Broker broker;
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"watch", {"watch", "-n", "20", "-i", "50"}},
      {"log", {"log", "--every", "50ms", "--samples", "20", "--average", "100ms"}},
  };
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(name);
    const std::string topic = "lab-" + name;
    Subscriber sub(broker, topic);
    std::vector<std::string> args = {"--simulate", "--json"};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"--mqtt", broker.url(topic)});
    const Outcome z = zumeter(args);
    ASSERT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(z.err, "");
    const auto got = sub.until([](const Message& m) { return isState(m, "stopped"); });
    ASSERT_GE(got.size(), 2U);
    const std::string serial = json::parse(got[1].payload).value("serial_number", json()).dump();
    EXPECT_EQ(got.front().topic, topic + "/" + serial + "/state");
    EXPECT_EQ(stateOf(got.front().payload), "found");
    EXPECT_EQ(got.back().topic, topic + "/" + serial + "/state");
    EXPECT_EQ(stateOf(got.back().payload), "stopped");
    // Each message is the row the command printed, with the meter's serial number.
    std::vector<json> rows;
    for (const auto& l : z.out)
      if (!json::parse(l).contains("summary")) rows.push_back(json::parse(l));
    ASSERT_EQ(got.size(), rows.size() + 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(got[i + 1].topic, topic + "/" + serial + "/reading");
      json expected = rows[i];
      expected["serial_number"] = json::parse(serial);
      EXPECT_EQ(json::parse(got[i + 1].payload), expected) << i;
    }
    EXPECT_EQ(retainedState(broker, topic), "stopped");
  }
}

// serve publishes as watch does, and its link state as it sees it: the simulator falls silent
// after three readings and answers again at the second search.
TEST(ToolMqtt, ServePublishesItsReadingsInOrderAndTheLinkStateAsItSeesIt) {
#ifndef ZUMETER_HAS_SERVE
  GTEST_SKIP() << "this build has no serve";
#endif
  NEED_BROKER();
  Broker broker;
  const std::string topic = "lab-serve";
  Subscriber sub(broker, topic);
  zutest::Subprocess z(ZUMETER_PATH, {"--simulate", "--simulate-unplug-after", "3", "serve", "--listen", "127.0.0.1:0",
                                      "-i", "50", "--simulate-replug-after", "2", "--mqtt", broker.url(topic)});
  ASSERT_EQ(z.line().rfind("http://127.0.0.1:", 0), 0U) << z.err();
  // Found again, and readings after it.
  int found = 0;
  int readingsAfter = 0;
  auto got = sub.until([&](const Message& m) {
    found += isState(m, "found") ? 1 : 0;
    readingsAfter += found == 2 && m.topic.find("/reading") != std::string::npos ? 1 : 0;
    return readingsAfter == 3;
  });
  ASSERT_EQ(readingsAfter, 3) << z.err();
  ::kill(z.pid(), SIGINT);
  EXPECT_EQ(z.wait(), 0) << z.err();
  EXPECT_EQ(z.err(), "");
  const auto end = sub.until([](const Message& m) { return isState(m, "stopped"); });
  got.insert(got.end(), end.begin(), end.end());

  ASSERT_GE(got.size(), 2U);
  const std::string prefix = topic + "/" + json::parse(got[1].payload).value("serial_number", json()).dump();
  std::vector<std::string> states;
  std::vector<std::vector<int>> spans;  // the seq of the readings between two states
  for (const auto& m : got) {
    if (m.topic == prefix + "/state") {
      states.push_back(stateOf(m.payload));
      // Why it changed: the lost state carries the error that lost it.
      if (states.back() == "lost") {
        EXPECT_EQ(json::parse(m.payload)["error"]["kind"], "link_lost") << m.payload;
      }
      spans.emplace_back();
      continue;
    }
    ASSERT_EQ(m.topic, prefix + "/reading");
    const auto r = nlohmann::ordered_json::parse(m.payload);
    // watch's --json row with the serial number in front, as watch publishes it.
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    // A failed reading says why, after the row.
    std::vector<std::string> expected{"serial_number", "seq",           "time",          "time_s",
                                      "power_dbm",     "wavelength_nm", "reference_dbm", "relative_db"};
    if (r["power_dbm"].is_null()) {
      expected.emplace_back("error");
      EXPECT_TRUE(r["error"]["kind"].is_string()) << m.payload;
    }
    EXPECT_EQ(keys, expected) << m.payload;
    spans.back().push_back(r["seq"].get<int>());
  }
  EXPECT_EQ(states, (std::vector<std::string>{"found", "lost", "found", "stopped"}));
  ASSERT_EQ(spans.size(), 4U);
  // seq counts the ticks since the meter was found: every one, in order (the first span may end
  // with the failed reading of the tick that found the meter silent).
  EXPECT_GE(spans[0].size(), 3U);
  EXPECT_GE(spans[2].size(), 3U);
  for (const auto& span : {spans[0], spans[2]}) {
    std::vector<int> ticks(span.size());
    std::iota(ticks.begin(), ticks.end(), 1);
    EXPECT_EQ(span, ticks);
  }
  EXPECT_TRUE(spans[1].empty() && spans[3].empty());
  EXPECT_EQ(retainedState(broker, topic), "stopped");
}

// What never reached the broker makes serve's end fail, as watch's.
TEST(ToolMqtt, ServeEndsWithStatusOneWhenItsMessagesDidNotReachTheBroker) {
#ifndef ZUMETER_HAS_SERVE
  GTEST_SKIP() << "this build has no serve";
#endif
  NEED_BROKER();
  // freePort() has closed its socket again, so no broker answers on this port.
  zutest::Subprocess z(ZUMETER_PATH, {"--simulate", "serve", "--listen", "127.0.0.1:0", "-i", "50", "--mqtt",
                                      "mqtt://127.0.0.1:" + std::to_string(freePort()) + "/gone"});
  ASSERT_EQ(z.line().rfind("http://127.0.0.1:", 0), 0U) << z.err();
  ::kill(z.pid(), SIGINT);
  // serve starts and runs without a broker; only its exit status and its last words tell of the
  // messages not delivered.
  EXPECT_EQ(z.wait(), 1) << z.err();
  EXPECT_NE(z.err().find("did not reach"), std::string::npos) << z.err();
}

// The broker stops while readings go on, and comes back on the same port with its saved sessions.
TEST(ToolMqtt, ABrokerRestartLosesNoReadingWithinTheBoundAndCountsThoseBeyond) {
  NEED_BROKER();
  struct Case {
    std::string queue;
    bool lossy;
  };
  // 10000 is far more than the 60 readings of a run, so the whole outage fits. A bound of 2
  // overflows while the broker is away.
  for (const Case& c : {Case{"10000", false}, Case{"2", true}}) {
    SCOPED_TRACE(c.queue);
    // Persistence lets the broker find its sessions again after the restart; the directory is new
    // for each case, so neither sees the other's.
    Broker broker("persistence true\npersistence_location " + freshDir() + "/\n");
    const std::string topic = "restart";
    // -c asks for a session that outlives the connection, and -i gives it a fixed name to come
    // back under. Together they let the broker hold messages for this subscriber until it has
    // reconnected.
    Subscriber sub(broker, topic, {"-c", "-i", "zumeter-test-" + std::to_string(::getpid())});
    zutest::Subprocess z(ZUMETER_PATH, {"--simulate", "--json", "watch", "-n", "60", "-i", "50", "--mqtt",
                                        broker.url(topic), "--mqtt-queue", c.queue});
    // sequence({m}) is empty for a state message, hence the check before [0]. Waiting for the
    // third reading makes sure that they are flowing before the broker stops.
    auto before = sub.until([](const Message& m) { return !sequence({m}).empty() && sequence({m})[0] >= 3; });
    ASSERT_FALSE(sequence(before).empty());
    broker.stop();
    // Readings taken while the broker is away: more than the small bound and its window.
    int printed = 0;
    // Reads on until zumeter has printed 30 rows more than were delivered: if 3 was the last, up
    // to row 33. At 50 ms each that is about 1.5 s without a broker, and it leaves readings of the
    // 60 to come after the restart.
    for (std::string l = z.line(); !l.empty() && printed < sequence(before).back() + 30; l = z.line())
      printed = json::parse(l)["seq"].get<int>();
    broker.start();
    (void)z.lines();
    EXPECT_EQ(z.wait(), c.lossy ? 1 : 0) << z.err();
    // Dropped readings have to be reported when there are some, and must not be when there are
    // none.
    EXPECT_EQ(z.err().find("readings dropped") != std::string::npos, c.lossy) << z.err();
    auto after = sub.until([](const Message& m) { return isState(m, "stopped"); });
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(isState(after.back(), "stopped"));
    before.insert(before.end(), after.begin(), after.end());
    // QoS 1 may repeat a message the broker took just before it stopped; no reading comes out of
    // order, and without losses every one comes.
    std::vector<int> firsts;
    // `firsts` takes each seq when it is higher than those before it. In 1, 2, 3, 3, 4 the second
    // 3 is a repeat and is accepted; in 1, 2, 4, 3 the 3 was not seen before it was overtaken, and
    // the check fails.
    for (int s : sequence(before))
      if (firsts.empty() || s > firsts.back())
        firsts.push_back(s);
      else
        EXPECT_TRUE(std::find(firsts.begin(), firsts.end(), s) != firsts.end()) << s;
    ASSERT_FALSE(firsts.empty());
    // The last reading has to arrive with the small bound too: what was dropped came before it.
    EXPECT_EQ(firsts.back(), 60);
    if (!c.lossy) {
      std::vector<int> all(60);
      for (int i = 0; i < 60; ++i) all[i] = i + 1;
      EXPECT_EQ(firsts, all);
    } else {
      // Shows that the small bound did lose readings, so that the status and the message above
      // were checked on a real loss.
      EXPECT_LT(firsts.size(), 60U);
    }
  }
}

TEST(ToolMqtt, TheLastWillSaysOfflineWhenZumeterIsKilled) {
  NEED_BROKER();
  Broker broker;
  const std::string topic = "will";
  Subscriber sub(broker, topic);
  zutest::Subprocess z(ZUMETER_PATH, {"--simulate", "--json", "watch", "-i", "50", "--mqtt", broker.url(topic)});
  const auto running = sub.until([](const Message& m) { return m.topic.find("/reading") != std::string::npos; });
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(stateOf(running.front().payload), "found");
  EXPECT_EQ(retainedState(broker, topic), "found");
  ::kill(z.pid(), SIGKILL);
  (void)z.wait();
  const auto got = sub.until([](const Message& m) { return m.topic.find("/state") != std::string::npos; });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(isState(got.back(), "offline")) << got.back().payload;
  EXPECT_EQ(retainedState(broker, topic), "offline");
}

// Two meters of one serial number: watch keys them by their devices, as serve does, so that each
// has its own topics and the retained state of one does not end the other's.
TEST(ToolMqtt, WatchPutsTwoMetersOfOneSerialNumberOnTopicsOfTheirOwn) {
  NEED_BROKER();
  Broker broker;
  zutest::Subprocess simA(ZUMETER_SIM_PATH, {});
  zutest::Subprocess simB(ZUMETER_SIM_PATH, {});
  const std::vector<std::string> devices = {simA.line(), simB.line()};
  ASSERT_FALSE(devices[0].empty() || devices[1].empty());
  const std::string topic = "two";
  Subscriber sub(broker, topic);
  const Outcome z = zumeter({"--device", devices[0], "--device", devices[1], "--json", "watch", "-n", "2", "-i", "50",
                             "--mqtt", broker.url(topic)});
  ASSERT_EQ(z.status, 0) << z.err;
  int stopped = 0;
  const auto got = sub.until([&](const Message& m) { return isState(m, "stopped") && ++stopped == 2; });
  std::set<std::string> stateTopics;
  for (const auto& m : got)
    if (isState(m, "stopped")) stateTopics.insert(m.topic);
  std::set<std::string> expected;
  for (const auto& d : devices) {
    std::string key = d.substr(5);  // "/dev/pts/3" as "pts-3"
    std::replace(key.begin(), key.end(), '/', '-');
    expected.insert(topic + "/" + key + "/state");
  }
  EXPECT_EQ(stateTopics, expected);
  simA.wait(true);
  simB.wait(true);
}

TEST(ToolMqtt, APasswordComesFromAFileOrTheEnvironment) {
  NEED_BROKER();
  const std::string dir = freshDir();
  const std::string passwords = dir + "/passwords";
  // -c creates the file, and -b takes the password from the command line instead of asking for it.
  ASSERT_EQ(std::system((std::string(kPasswd) + " -c -b " + passwords + " bench s3cret").c_str()), 0);
  Broker broker("allow_anonymous false\npassword_file " + passwords + "\n");
  struct Case {
    std::string file;  // the password file's text, or none
    const char* env;   // ZUMETER_MQTT_PASSWORD, or none
    bool delivered;
  };
  int n = 0;
  // The first file ends in a newline and its password is accepted, so the line end is not part of
  // the password. The last case shows that the broker does check.
  for (const Case& c : {Case{"s3cret\n", nullptr, true}, Case{"", "s3cret", true}, Case{"wrong\n", nullptr, false}}) {
    SCOPED_TRACE(c.file + (c.env ? c.env : ""));
    // A topic each, as the retained state of one would end the next.
    const std::string topic = "auth" + std::to_string(n++);
    // The subscriber logs in with the right password in each case, so only zumeter's login
    // differs.
    Subscriber sub(broker, topic, {}, {"-u", "bench", "-P", "s3cret"});
    std::vector<std::string> args = {"--simulate", "--json", "watch",           "-n",          "3",    "-i",
                                     "50",         "--mqtt", broker.url(topic), "--mqtt-user", "bench"};
    if (!c.file.empty()) {
      writeFile(dir + "/pw", c.file);
      args.insert(args.end(), {"--mqtt-password-file", dir + "/pw"});
    }
    // zumeter inherits it from this process. It is unset again after the run; otherwise the right
    // password would still be there for the case with the wrong one.
    if (c.env) ::setenv("ZUMETER_MQTT_PASSWORD", c.env, 1);
    const Outcome z = zumeter(args);
    ::unsetenv("ZUMETER_MQTT_PASSWORD");
    EXPECT_EQ(z.status, c.delivered ? 0 : 1) << z.err;
    if (c.delivered) {
      EXPECT_EQ(sequence(sub.until([](const Message& m) { return isState(m, "stopped"); })),
                (std::vector<int>{1, 2, 3}));
    } else {
      // Both are said: why the connection failed, and that messages were left undelivered.
      EXPECT_NE(z.err.find("refused the connection"), std::string::npos) << z.err;
      EXPECT_NE(z.err.find("did not reach"), std::string::npos) << z.err;
    }
  }
}

// A self-signed certificate for 127.0.0.1: trusted with --mqtt-cafile, refused without.
TEST(ToolMqtt, MqttsChecksTheBrokersCertificate) {
  NEED_BROKER();
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed: mqtts:// is not tested";
  const std::string dir = freshDir();
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                         "subjectAltName=IP:127.0.0.1 -keyout " +
                         key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  // A self-signed certificate is its own issuer, so the same file serves as the CA.
  Broker broker("cafile " + cert + "\ncertfile " + cert + "\nkeyfile " + key + "\n");
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port) + "/tls";
  {
    // The listener speaks TLS only, so the ping and the subscription need the CA file too.
    Subscriber sub(broker, "tls", {}, {"--cafile", cert});
    const Outcome z =
        zumeter({"--simulate", "--json", "watch", "-n", "3", "-i", "50", "--mqtt", url, "--mqtt-cafile", cert});
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(sequence(sub.until([](const Message& m) { return isState(m, "stopped"); })), (std::vector<int>{1, 2, 3}));
  }
  // The same command without the CA file: the certificate leads to no authority zumeter knows, so
  // nothing is delivered and the status is 1.
  const Outcome untrusted = zumeter({"--simulate", "--json", "watch", "-n", "3", "-i", "50", "--mqtt", url});
  EXPECT_EQ(untrusted.status, 1) << untrusted.err;
  EXPECT_NE(untrusted.err.find("did not reach"), std::string::npos) << untrusted.err;
}

TEST(ToolMqtt, BadUrlsAndOptionsAreRefusedUpFrontWithOneLine) {
  // Each entry has the options and a piece of the message they must give. The hosts need not
  // exist, since the options are refused before any connection.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--mqtt", "http://host/lab"}, "mqtt:// or mqtts://"},
      {{"--mqtt", "host:1883/lab"}, "mqtt://HOST[:PORT]/TOPIC"},
      {{"--mqtt", "mqtt://host:1883"}, "names no topic"},
      {{"--mqtt", "mqtt://host/"}, "names no topic"},
      {{"--mqtt", "mqtt://:1883/lab"}, "names no host"},
      {{"--mqtt", "mqtt://host:0/lab"}, "not a port"},
      {{"--mqtt", "mqtt://host:99999/lab"}, "not a port"},
      {{"--mqtt", "mqtt://host:x/lab"}, "not a port"},
      {{"--mqtt", "mqtt://host/lab/#"}, "wildcards"},
      {{"--mqtt", "mqtt://host/a//b"}, "empty level"},
      {{"--mqtt", "mqtt://bench:pw@host/lab"}, "process list"},
      {{"--mqtt", "mqtt://[::1/lab"}, "no ]"},
      {{"--mqtt", "mqtt://host/la b"}, "spaces"},
      {{"--mqtt-user", "bench"}, "need --mqtt URL"},
      {{"--mqtt", "mqtt://host/lab", "--mqtt-password-file", "/dev/null"}, "needs --mqtt-user"},
      {{"--mqtt", "mqtt://host/lab", "--mqtt-cafile", "/dev/null"}, "mqtts://"},
      {{"--mqtt", "mqtts://host/lab", "--mqtt-cert", "/dev/null"}, "go together"},
      {{"--mqtt", "mqtt://host/lab", "--mqtt-queue", "0"}, "whole number"},
  };
  // The three commands that take --mqtt have to refuse the same mistakes with the same words.
  for (const char* command : {"watch", "log", "serve"}) {
    for (const auto& [options, said] : cases) {
      std::vector<std::string> args = {"--simulate", command};
      args.insert(args.end(), options.begin(), options.end());
      SCOPED_TRACE(std::string(command) + " " + options.back());
      const Outcome z = zumeter(args);
      EXPECT_EQ(z.status, 2);
      EXPECT_TRUE(z.out.empty());
      EXPECT_NE(z.err.find(said), std::string::npos) << z.err;
      // The first newline has to be the last character, which makes it one line. An empty text
      // would pass as well, as both sides would then be npos; the check before this one rules that
      // out.
      EXPECT_EQ(z.err.find('\n'), z.err.size() - 1) << z.err;
    }
  }
}

TEST(ToolMqtt, WithoutItsModuleMqttIsRefusedWithOneLineAndTheRestWorks) {
  const std::filesystem::path built(ZUMETER_PATH);
  if (!std::filesystem::exists(built.parent_path() / "zumeter-mqtt.so"))
    GTEST_SKIP() << "this build has no MQTT module";
  // The program alone in a folder of its own has no module beside it.
  const std::string folder = freshDir();
  const std::string alone = folder + "/zumeter";
  std::filesystem::copy_file(built, alone, std::filesystem::copy_options::overwrite_existing);
  const std::vector<std::vector<std::string>> commands = {{"watch", "-n", "1"}, {"log", "--samples", "1"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> args = {"--simulate"};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"--mqtt", "mqtt://127.0.0.1:1/lab"});
    const Outcome z = zutest::run(alone, args);
    EXPECT_EQ(z.status, 2);
    EXPECT_TRUE(z.out.empty());
    EXPECT_EQ(z.err.rfind("zumeter: --mqtt: no MQTT module (zumeter-mqtt.so) in " + folder + " or " + folder + "/", 0),
              0u)
        << z.err;
    EXPECT_EQ(z.err.find('\n'), z.err.size() - 1) << z.err;
  }
  EXPECT_EQ(zutest::run(alone, {"--simulate", "watch", "-n", "1"}).status, 0);
  std::filesystem::remove_all(folder);
}

}  // namespace

#endif
