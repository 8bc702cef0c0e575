/*
 * Sends meter readings and link states to an MQTT broker while the measuring goes on. MqttFeed
 * makes each row or state change into a JSON message, MqttPublisher keeps one Client per meter
 * key, and a Client queues the message for its own thread to hand to libmosquitto. libmosquitto's
 * callbacks report connection and acknowledgements back under the Client's mutex, and that paces
 * the thread. At the end finish() queues the last states, drains the clients against a deadline
 * and notes any loss, which check() then turns into the exit status. Without ZUMETER_MQTT the
 * options and the URL parser remain, but a Client does nothing.
 */
#include "Mqtt.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include "Arguments.h"
#include "Exit.h"
#include "Output.h"
#include "Session.h"

#ifdef ZUMETER_MQTT
#include <unistd.h>

#include "mqtt/MosquittoApi.h"
#include "posix/Module.h"
#endif

namespace zumeter {

#ifdef ZUMETER_MQTT
const char* const kMqttHelp =
    "Publish each reading to an MQTT broker at mqtt://HOST[:PORT]/TOPIC (mqtts:// for TLS) on "
    "TOPIC/<serial>/reading, the link state retained on TOPIC/<serial>/state";
const bool kMqttBuilt = true;
#else
const char* const kMqttHelp =
    "Not in this build, which has no libmosquitto: would publish each reading to an MQTT broker";
const bool kMqttBuilt = false;
#endif

namespace {

// The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there and
// count as control characters. An empty string passes.
bool printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

const char* const kUrlForm = "give mqtt://HOST[:PORT]/TOPIC (mqtts:// for TLS)";

// ok tells whether the file could be opened, so an empty file gives ok and an empty string.
std::string readFile(const std::string& path, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = static_cast<bool>(f);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

tl::expected<MqttUrl, std::string> parseMqttUrl(const std::string& url) {
  const auto bad = [&](const std::string& why) { return tl::make_unexpected("MQTT URL '" + url + "': " + why); };
  if (!printable(url)) return bad(std::string("has spaces or control characters; ") + kUrlForm);
  MqttUrl u;
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return bad(kUrlForm);
  const std::string name = url.substr(0, scheme);
  if (sameWord(name, "mqtts"))
    u.tls = true;
  else if (!sameWord(name, "mqtt"))
    return bad(std::string("the scheme is not mqtt:// or mqtts://; ") + kUrlForm);
  const std::string rest = url.substr(scheme + 3);
  const auto slash = rest.find('/');
  // Without a slash the position is npos and the authority is all of the rest; the missing topic
  // is told further down, after host and port.
  const std::string authority = rest.substr(0, slash);
  if (authority.find('@') != std::string::npos)
    return bad("a user in the URL would show in the process list; give --mqtt-user and --mqtt-password-file");
  std::string portText;
  bool hasPort = false;
  // An IPv6 address has colons of its own, so only a colon after the closing bracket can start the
  // port.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return bad("the [ of an IPv6 address has no ]");
    u.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return bad("a port follows the ] after a colon");
    hasPort = !after.empty();
    if (hasPort) portText = after.substr(1);
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is refused: fe80::1 gives
    // host fe80 and the port text ':1', which is no number.
    const auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    hasPort = colon != std::string::npos;
    if (hasPort) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return bad(std::string("names no host; ") + kUrlForm);
  if (hasPort) {
    // At most five digits keep std::stoi from overflowing; 99999 still converts and then fails the
    // range check. An empty port, as in broker:/lab, becomes 0 and is refused too.
    const bool digits = !portText.empty() && portText.size() <= 5 &&
                        std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
    u.port = digits ? std::stoi(portText) : 0;
    if (u.port < 1 || u.port > 65535) return bad("'" + portText + "' is not a port from 1 to 65535");
  } else {
    u.port = u.tls ? 8883 : 1883;
  }
  // The second test catches a URL that ends in its slash. It also ensures that the topic is not
  // empty, which back() below needs.
  if (slash == std::string::npos || slash + 1 == rest.size()) return bad(std::string("names no topic; ") + kUrlForm);
  u.topic = rest.substr(slash + 1);
  if (u.topic.find_first_of("+#") != std::string::npos)
    return bad("the topic takes no wildcards (+ or #): it is where readings go");
  if (u.topic.find('?') != std::string::npos) return bad("takes no query (?)");
  if (u.topic.back() == '/' || u.topic.find("//") != std::string::npos) return bad("the topic has an empty level");
  // Room for the serial number and the subtopic within MQTT's 65535 bytes.
  if (u.topic.size() > 1000) return bad("the topic is longer than 1000 characters");
  return u;
}

void addMqttOptions(CLI::App& cmd, MqttOptions& o) {
  cmd.add_option("--mqtt", o.url, kMqttHelp)
      ->type_name("URL")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // The option exists in either build, so that its help can say why it does not work; a
            // text returned from here is CLI11's error message, an empty one accepts the value.
            if (!kMqttBuilt) return kMqttHelp;
            const auto u = parseMqttUrl(text);
            return u ? std::string() : u.error();
          },
          ""));
  cmd.add_option("--mqtt-user", o.user, "With --mqtt: the user name for the broker")->type_name("USER");
  cmd.add_option("--mqtt-password-file", o.passwordFile,
                 "With --mqtt-user: read the password from FILE (else from ZUMETER_MQTT_PASSWORD)")
      ->type_name("FILE");
  cmd.add_option("--mqtt-cafile", o.cafile, "With mqtts://: the CA certificates to trust (default: the system's)")
      ->type_name("FILE");
  cmd.add_option("--mqtt-cert", o.cert, "With mqtts://: this client certificate (PEM), with --mqtt-key")
      ->type_name("FILE");
  cmd.add_option("--mqtt-key", o.key, "With mqtts://: the key of --mqtt-cert (PEM)")->type_name("FILE");
  // The limit counts readings only; link states wait beside them and take no place.
  cmd.add_option("--mqtt-queue", o.queueLimit,
                 "With --mqtt: readings kept per meter while the broker is away; beyond, the oldest are dropped")
      ->type_name("N")
      ->check(wholeNumber(1, 10000000));
}

// Gives the first problem as a message, or an empty string. A URL that does not parse is no
// problem here: the option's check and the publisher parse it themselves and tell what is wrong
// with it.
std::string mqttOptionsProblem(const MqttOptions& o) {
  const bool tlsFiles = !o.cafile.empty() || !o.cert.empty() || !o.key.empty();
  if (o.url.empty()) {
    if (!o.user.empty() || !o.passwordFile.empty() || tlsFiles) return "the --mqtt-... options need --mqtt URL";
    return {};
  }
  if (!o.passwordFile.empty() && o.user.empty()) return "--mqtt-password-file needs --mqtt-user";
  // Both given or both left out passes; one alone does not.
  if (o.cert.empty() != o.key.empty()) return "--mqtt-cert and --mqtt-key go together";
  const auto u = parseMqttUrl(o.url);
  if (u && !u->tls && tlsFiles) return "--mqtt-cafile, --mqtt-cert and --mqtt-key are for an mqtts:// URL";
  return {};
}

// One message as it waits for the broker.
struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;  // a state; readings are not retained
};

#ifdef ZUMETER_MQTT

namespace {

// As many as libmosquitto sends at once by default; the rest wait in our bounded queue.
constexpr std::size_t kWindow = 20;
// A broker that hears nothing for one and a half times this, 45 s, takes the client for gone and
// sends its will.
constexpr int kKeepAliveS = 30;

void say(const std::string& line) {
  // One write, so that the line is whole beside the rows of other threads.
  const std::string text = "zumeter: MQTT: " + line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

struct Loaded {
  const MosquittoApi* api = nullptr;
  std::string why;  // when it is not
};

// The module, opened once; the first publisher says when it is missing, before any client is made.
const Loaded& loaded() {
  // A static local is set up once even when threads race for it. A failed load is kept as well, so
  // it is not tried again in this process.
  static const Loaded l = [] {
    Loaded r;
    const auto entry = reinterpret_cast<MqttEntry>(moduleEntry("MQTT", kMqttModule, kMqttEntry, r.why));
    if (entry != nullptr) r.api = entry();
    return r;
  }();
  return l;
}

// Needs a loaded module: the publisher's constructor calls loadMosquitto(), which throws
// otherwise, before a Client can be made.
const MosquittoApi& mq() { return *loaded().api; }

void loadMosquitto() {
  if (loaded().api == nullptr)
    throw fail::badArguments("--mqtt: " + loaded().why,
                             "install zumeter's MQTT module beside it, or go without --mqtt");
}

void libraryOnce() {
  // The library must be initialised before its other functions are used; the static makes the
  // first client do it and a client made at the same moment wait.
  static const int done = mq().lib_init();
  (void)done;
}

}  // namespace

// A meter's connection: libmosquitto's own thread talks to the broker and reconnects with its
// back-off; ours hands it the queue's messages while connected, at most kWindow unacknowledged.
// After a reconnect the unacknowledged ones go again first (libmosquitto resends them), and only
// then the queue, so that readings arrive in order.
class MqttPublisher::Client {
 public:
  Client(const MqttUrl& url, const MqttOptions& o, const std::string* password, const std::string& serial)
      : url_(url), limit_(o.queueLimit), serial_(serial) {
    libraryOnce();
    // A broker drops the older of two connections with the same client id, so the process id keeps
    // two zumeters on one meter from throwing each other out.
    const std::string id = "zumeter-" + serial + "-" + std::to_string(::getpid());
    m_ = mq().create(id.c_str(), true, this);
    if (m_ == nullptr) throw fail::failure("cannot set up the MQTT client", "");
    mq().connect_callback_set(m_, &Client::onConnect);
    mq().disconnect_callback_set(m_, &Client::onDisconnect);
    mq().publish_callback_set(m_, &Client::onPublish);
    // The wait between attempts grows from 1 s to at most 30 s.
    mq().reconnect_delay_set(m_, 1, 30, true);
    const std::string will = stateTopic();
    // The broker sends it when it notices, so it has no time of its own.
    static const std::string kWill =
        R"w({"state":"offline","reason":"zumeter went away without saying goodbye (killed, crashed or cut off)"})w";
    // Retained with QoS 1 on the state topic, so that it replaces the last state and a later
    // subscriber does not read "found" for a meter nobody serves any more. It has to be set before
    // connecting.
    mq().will_set(m_, will.c_str(), static_cast<int>(kWill.size()), kWill.data(), 1, true);
    if (!o.user.empty()) mq().username_pw_set(m_, o.user.c_str(), password ? password->c_str() : nullptr);
    if (url.tls) {
      // Debian's system certificates when no CA file is given.
      const int rc =
          mq().tls_set(m_, o.cafile.empty() ? nullptr : o.cafile.c_str(), o.cafile.empty() ? "/etc/ssl/certs" : nullptr,
                       o.cert.empty() ? nullptr : o.cert.c_str(), o.key.empty() ? nullptr : o.key.c_str(), nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        // A constructor that throws gets no destructor call, so the client is freed by hand.
        mq().destroy(m_);
        throw fail::failure(std::string("cannot use the TLS files for MQTT: ") + mq().strerror(rc),
                            "check --mqtt-cafile, --mqtt-cert and --mqtt-key");
      }
    }
    // The connection is made on our thread, as a host name's lookup may take a while.
    sender_ = std::thread([this] {
      // Must come first: send() waits for a connection, which is told by callbacks from the loop
      // that start() sets going.
      start();
      send();
    });
  }
  // The deadline is already here, so the queue is not waited for; after an earlier finish() this
  // does nothing.
  ~Client() { finish(std::chrono::steady_clock::now()); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] std::string stateTopic() const { return url_.topic + "/" + serial_ + "/state"; }
  [[nodiscard]] std::string readingTopic() const { return url_.topic + "/" + serial_ + "/reading"; }

  // A state is queued whatever the limit. With a limit of 3 and S R1 R2 R3 waiting, a new reading
  // R4 leaves S R2 R3 R4 and counts one dropped. Once finish() has set quit_, nothing would send
  // the message, so it counts as dropped at once.
  void push(Message m) {
    std::lock_guard lock(mutex_);
    if (quit_) {
      ++dropped_;
      return;
    }
    if (!m.retain) {
      if (readings_ >= limit_) {
        // The oldest waiting reading makes way: the newest tell the most.
        const auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Message& q) { return !q.retain; });
        // readings_ is kept equal to the number of readings in queue_, so with a limit of 1 or
        // more a full count means that one was found.
        queue_.erase(oldest);
        --readings_;
        ++dropped_;
      }
      ++readings_;
    }
    queue_.push_back(std::move(m));
    wake_.notify_all();
  }

  // Waits until `until` for the queue to be acknowledged, then disconnects; what was not.
  std::uint64_t finish(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    // The client is joined and destroyed below, which may happen only once; the destructor comes
    // here again after a drain.
    if (finished_) return 0;
    finished_ = true;
    // Giving up ends the wait early, since no acknowledgement can come once the loop has ended.
    wake_.wait_until(lock, until, [&] { return (queue_.empty() && inflight_ == 0) || gaveUp_; });
    // Queued and unacknowledged both count: 3 waiting and 2 handed over make 5.
    const std::uint64_t left = queue_.size() + inflight_;
    quit_ = true;
    wake_.notify_all();
    // The sender needs the mutex to see quit_ and return; joining it with the lock held would
    // never end.
    lock.unlock();
    sender_.join();
    // A clean DISCONNECT, so that the broker keeps the last state rather than the will; it waits
    // a moment for the broker's goodbye, and a client without a broker is stopped at once.
    mq().disconnect(m_);
    lock.lock();
    // onDisconnect() clears connected_ from libmosquitto's thread; the wait lets go of the mutex
    // for it.
    wake_.wait_for(lock, std::chrono::seconds(2), [&] { return !connected_; });
    const bool stuck = connected_ || !everConnected_;
    // The callbacks take this mutex, so it must be free while loop_stop() waits for their thread.
    // The forced stop is for a loop that has no clean disconnect to end on.
    lock.unlock();
    mq().loop_stop(m_, stuck);
    mq().destroy(m_);
    return left;
  }

  std::uint64_t dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  void start() {
    const int rc = mq().connect_async(m_, url_.host.c_str(), url_.port, kKeepAliveS);
    // errno is read before loop_start(), which may change it.
    const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mq().strerror(rc);
    const bool looping = mq().loop_start(m_) == MOSQ_ERR_SUCCESS;
    std::lock_guard lock(mutex_);
    // The loop is started even after a failed first attempt, because connecting again is its work.
    if (rc != MOSQ_ERR_SUCCESS) outage(why);
    if (!looping) {
      say("cannot start the client's thread");
      gaveUp_ = true;
      wake_.notify_all();
    }
  }

  void send() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Whoever changes one of these values must hold the mutex and notify afterwards, or this
      // thread sleeps on. quit_ stands alone, so that the end does not wait for a broker.
      wake_.wait(lock, [&] { return quit_ || (connected_ && !holding_ && !queue_.empty() && inflight_ < kWindow); });
      if (quit_) return;
      Message m = std::move(queue_.front());
      queue_.pop_front();
      if (!m.retain) --readings_;
      // Noted before the lock is let go, so that a reconnect during publish() already repeats this
      // state.
      if (m.retain) announced_ = m.payload;
      // Counted before publish(), as the acknowledgement may come before that returns: onPublish()
      // would find 0, take nothing off, and the count would stay one too high for good.
      ++inflight_;
      lock.unlock();
      // libmosquitto keeps a QoS 1 message it took, also when the link went meanwhile (NO_CONN).
      const int rc =
          mq().publish(m_, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(), 1, m.retain);
      lock.lock();
      if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        // A message that was not taken gets no acknowledgement, so its place in the window is
        // given back here.
        --inflight_;
        ++dropped_;
        wake_.notify_all();
      }
    }
  }

  // Called with the mutex held. One line per outage: the flag is cleared by the next successful
  // connection, not by each failed attempt.
  void outage(const std::string& why) {
    if (saidOutage_) return;
    saidOutage_ = true;
    say("no broker at " + url_.host + ":" + std::to_string(url_.port) + " (" + why + "); keeping up to " +
        std::to_string(limit_) + " readings and trying again");
  }

  // Runs on libmosquitto's thread; self is the pointer given to create(). After a refusal
  // connected_ stays false and messages go on waiting. The repeated state goes to the front of the
  // queue, so that a newer state already waiting follows it and is the one the broker keeps.
  static void onConnect(mosquitto* /*m*/, void* self, int rc) {
    auto& c = *static_cast<Client*>(self);
    std::lock_guard lock(c.mutex_);
    if (rc != 0) {
      if (!c.saidRefusal_)
        say("the broker at " + c.url_.host + ":" + std::to_string(c.url_.port) +
            " refused the connection: " + mq().connack_string(rc));
      c.saidRefusal_ = true;
      return;
    }
    if (c.saidOutage_ && c.everConnected_)
      say("connected to " + c.url_.host + ":" + std::to_string(c.url_.port) + " again");
    // The broker may have sent the will meanwhile, or lost the state in a restart: it is told again.
    if (c.everConnected_ && !c.announced_.empty()) c.queue_.push_front({c.stateTopic(), c.announced_, true});
    c.connected_ = true;
    // Set only after the tests above, which ask whether there was a connection before this one.
    c.everConnected_ = true;
    c.saidOutage_ = false;
    c.saidRefusal_ = false;
    c.wake_.notify_all();
  }

  static void onDisconnect(mosquitto* /*m*/, void* self, int rc) {
    auto& c = *static_cast<Client*>(self);
    std::lock_guard lock(c.mutex_);
    c.connected_ = false;
    // With 3 messages unacknowledged at the loss, the queue is held after the reconnect until the
    // third acknowledgement brings the count to 0.
    c.holding_ = c.inflight_ > 0;
    // libmosquitto's loop ends for good on these; what waits is told at the end.
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_NOT_SUPPORTED) {
      say(std::string("gave up on the broker: ") + mq().strerror(rc));
      c.gaveUp_ = true;
    } else if (rc != 0 && !c.quit_) {
      c.outage(mq().strerror(rc));
    }
    c.wake_.notify_all();
  }

  // Only the number of acknowledgements matters, so the message id is not looked at.
  static void onPublish(mosquitto* /*m*/, void* self, int /*mid*/) {
    auto& c = *static_cast<Client*>(self);
    std::lock_guard lock(c.mutex_);
    if (c.inflight_ > 0) --c.inflight_;
    if (c.inflight_ == 0) c.holding_ = false;
    c.wake_.notify_all();
  }

  MqttUrl url_;
  std::size_t limit_;
  std::string serial_;
  mosquitto* m_ = nullptr;
  // Guards the fields from queue_ to dropped_, which callers, the sender and libmosquitto's thread
  // share.
  std::mutex mutex_;
  // Both send() and finish() wait on it for different things, hence notify_all(): notify_one()
  // could wake the wrong one.
  std::condition_variable wake_;
  std::deque<Message> queue_;  // not yet handed to libmosquitto
  std::size_t readings_ = 0;   // of them, readings
  std::size_t inflight_ = 0;   // handed over, not yet acknowledged
  std::string announced_;      // the last state handed over
  bool connected_ = false;
  bool everConnected_ = false;
  bool holding_ = false;  // reconnected with unacknowledged messages: they go first
  // libmosquitto's loop has ended or never started; finish() then stops waiting.
  bool gaveUp_ = false;
  bool quit_ = false;
  bool finished_ = false;
  bool saidOutage_ = false;
  bool saidRefusal_ = false;
  std::uint64_t dropped_ = 0;
  std::thread sender_;
};

#else

// The build without libmosquitto refuses --mqtt before anything is made.
class MqttPublisher::Client {
 public:
  void push(const Message& /*m*/) {}
  std::uint64_t finish(std::chrono::steady_clock::time_point /*until*/) { return 0; }
  std::uint64_t dropped() { return 0; }
  [[nodiscard]] std::string stateTopic() const { return {}; }
  [[nodiscard]] std::string readingTopic() const { return {}; }
};

#endif

// Whatever can be checked without a broker is checked here, so that a wrong option or an
// unreadable file ends the command at its start.
MqttPublisher::MqttPublisher(const MqttOptions& o) : options_(o) {
  if (!kMqttBuilt) throw fail::badArguments(kMqttHelp, "");
#ifdef ZUMETER_MQTT
  loadMosquitto();
#endif
  const auto url = parseMqttUrl(o.url);
  if (!url) throw fail::badArguments(url.error(), "");
  if (const auto problem = mqttOptionsProblem(o); !problem.empty()) throw fail::badArguments(problem, "");
  url_ = *url;
  if (!o.passwordFile.empty()) {
    bool ok = false;
    // The file goes before the environment variable. Line ends at its end are cut off, so
    // "abc\r\n" gives "abc".
    password_ = readFile(o.passwordFile, ok);
    if (!ok)
      throw fail::failure("cannot read the MQTT password file " + o.passwordFile, "check it and its permissions");
    while (!password_.empty() && (password_.back() == '\n' || password_.back() == '\r')) password_.pop_back();
    // Kept apart from the text, so that an empty password differs from none, for which the client
    // gets a null pointer.
    hasPassword_ = true;
  } else if (const char* env = std::getenv("ZUMETER_MQTT_PASSWORD"); env != nullptr && !o.user.empty()) {
    password_ = env;
    hasPassword_ = true;
  }
  // Read only to see that they open, for a message that names the file; the contents are thrown
  // away and libmosquitto gets the paths.
  for (const auto* file : {&o.cafile, &o.cert, &o.key}) {
    bool ok = false;
    if (!file->empty()) (void)readFile(*file, ok);
    if (!file->empty() && !ok) throw fail::failure("cannot read " + *file, "check it and its permissions");
  }
}

MqttPublisher::~MqttPublisher() {
  try {
    drain(kDrainTime);
  } catch (...) {
    // Nothing left to tell on the way out.
  }
}

// The caller holds mutex_. The first message for a key makes its client, and with it a connection
// of its own; later ones find it in the map.
MqttPublisher::Client& MqttPublisher::client(const std::string& serial) {
  auto& c = clients_[serial];
#ifdef ZUMETER_MQTT
  if (!c) c = std::make_unique<Client>(url_, options_, hasPassword_ ? &password_ : nullptr, serial);
#else
  if (!c) c = std::make_unique<Client>();
#endif
  return *c;
}

void MqttPublisher::reading(const std::string& serial, const std::string& json) {
  // Held through push(), so that drain() cannot take the client away meanwhile.
  std::lock_guard lock(mutex_);
  if (drained_) return;
  Client& c = client(serial);
  c.push({c.readingTopic(), json, false});
}

void MqttPublisher::linkState(const std::string& serial, const std::string& state) {
  std::lock_guard lock(mutex_);
  if (drained_) return;
  Client& c = client(serial);
  c.push({c.stateTopic(), state, true});
}

std::uint64_t MqttPublisher::drain(std::chrono::milliseconds limit) {
  std::map<std::string, std::unique_ptr<Client>> clients;
  {
    // Callers of reading() from now on do not wait for the drain.
    std::lock_guard lock(mutex_);
    if (drained_) return 0;
    drained_ = true;
    clients.swap(clients_);
  }
  // One deadline for all the clients: three meters with a limit of 5 s share those 5 s for their
  // queues, and only the goodbye of each comes on top.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::uint64_t left = 0;
  std::uint64_t dropped = 0;
  for (auto& [serial, c] : clients) {
    left += c->finish(until);
    // Read after finish(), as messages may still be dropped while it waits.
    dropped += c->dropped();
  }
  std::lock_guard lock(mutex_);
  // The clients go at the end of this function; their count lives on here for dropped().
  droppedBefore_ += dropped;
  return left;
}

std::uint64_t MqttPublisher::dropped() const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = droppedBefore_;
  for (const auto& [serial, c] : clients_) n += c->dropped();
  return n;
}

MqttFeed::MqttFeed(const MqttOptions& o, Session& s) {
  // Without a URL there is no publisher, and the other methods return at once, so callers need not
  // ask whether MQTT is on.
  if (o.url.empty()) return;
  std::vector<MeterLabel> labels;
  for (std::size_t i = 0; i < s.meterCount(); ++i) {
    labels.push_back(s.label(i));
    // The meter is asked only when its label has no serial number yet.
    if (!labels.back().serialNumber) {
      const auto id = s.meter(i).identity();
      if (!id) throw toolError(id.error(), "while reading its serial number for MQTT");
      labels.back().serialNumber = id->serial_number;
    }
  }
  // Keyed as serve keys them, so that two meters of one number have topics of their own.
  const auto keys = meterKeys(labels);
  std::vector<Meter> meters;
  for (std::size_t i = 0; i < keys.size(); ++i) meters.push_back({keys[i], labels[i].serialNumber});
  start(o, meters);
}

MqttFeed::MqttFeed(const MqttOptions& o, const std::vector<Meter>& meters) {
  if (!o.url.empty()) start(o, meters);
}

// The place in meters is the index that callers pass later; keys_ and serials_ keep the same
// order.
void MqttFeed::start(const MqttOptions& o, const std::vector<Meter>& meters) {
  publisher_ = std::make_unique<MqttPublisher>(o);
  for (const auto& m : meters) {
    keys_.push_back(m.key);
    // This is JSON text put into the row as it is, so an unknown number becomes null and not a
    // string.
    serials_.push_back(m.serial ? std::to_string(*m.serial) : "null");
  }
  for (std::size_t i = 0; i < meters.size(); ++i)
    linkState(i, meters[i].found ? "found" : "searching", meters[i].found ? "found at the start" : "not answering yet");
  url_ = o.url;
  queueLimit_ = o.queueLimit;
}

MqttFeed::~MqttFeed() {
  try {
    finish([](std::size_t) { return false; });
  } catch (...) {
    // Nothing left to tell on the way out.
  }
}

// Puts the serial number in front of a finished JSON row: with serial 1234, {"dbm":-3.2} becomes
// {"serial_number":1234,"dbm":-3.2} and {} becomes {"serial_number":1234}. A row without its
// braces is passed over.
void MqttFeed::reading(std::size_t meter, const std::string& jsonRow, const std::string& errorKind) {
  if (!publisher_ || jsonRow.size() < 2 || jsonRow.back() != '}' || jsonRow.front() != '{') return;
  std::string serial;
  {
    // identified() may change the number meanwhile; it is copied, so that the lock is not held
    // while publishing.
    std::lock_guard lock(serialsMutex_);
    serial = serials_[meter];
  }
  std::string row = "{\"serial_number\":" + serial + (jsonRow[1] == '}' ? "" : ",") + jsonRow.substr(1);
  // Goes in before the closing brace. The comma is right even for an empty row, as the serial
  // number stands before it.
  if (!errorKind.empty()) row.insert(row.size() - 1, ",\"error\":" + json{{"kind", errorKind}}.dump());
  publisher_->reading(keys_[meter], row);
}

// Changes the number in later rows only; the topic keeps the key it started with.
void MqttFeed::identified(std::size_t meter, std::uint32_t serial) {
  if (!publisher_) return;
  std::lock_guard lock(serialsMutex_);
  serials_[meter] = std::to_string(serial);
}

void MqttFeed::linkState(std::size_t meter, const std::string& state, const std::string& reason,
                         const std::string& kind) {
  if (!publisher_) return;
  json message = {{"state", state}, {"time", isoUtc(std::chrono::system_clock::now())}};
  // An empty reason is sent as null, so the field is there in every state message, while error
  // appears only with a kind.
  message["reason"] = reason.empty() ? json() : json(reason);
  if (!kind.empty()) message["error"] = {{"kind", kind}};
  publisher_->linkState(keys_[meter], message.dump());
}

// The order counts: the last states must be queued before the drain, which closes the publisher to
// new messages, and the dropped count is complete only after it. A second call finds no publisher
// and does nothing.
void MqttFeed::finish(const std::function<bool(std::size_t)>& lost) {
  if (!publisher_) return;
  for (std::size_t i = 0; i < keys_.size(); ++i)
    linkState(i, lost(i) ? "lost" : "stopped",
              lost(i) ? "zumeter ended while the meter was not answering" : "zumeter ended");
  const std::uint64_t left = publisher_->drain(MqttPublisher::kDrainTime);
  const std::uint64_t dropped = publisher_->dropped();
  publisher_.reset();
  if (dropped > 0)
    reportLine("MQTT: " + std::to_string(dropped) + " readings dropped: more than " + std::to_string(queueLimit_) +
               " waited for the broker (see --mqtt-queue)");
  if (left > 0) reportLine("MQTT: " + std::to_string(left) + " messages did not reach " + url_ + " by the end");
  // Kept for check(), as the publisher and its counts are gone by then.
  lossy_ = dropped > 0 || left > 0;
}

void MqttFeed::check() const {
  // finish() has already printed the losses, so this only carries the exit status.
  if (lossy_) throw fail::reported(Exit::Failure);
}

}  // namespace zumeter
