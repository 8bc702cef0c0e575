/*
 * Moves settings from a parsed Config into the option structs of the commands. The functions for a
 * table first refuse unknown keys with allowOnly, then read through the typed getters and store a
 * value only if its option was not given. They rely on CLI11's option counts, so the command line
 * must be parsed before they run. Meters follow another rule: naming them in both places is an
 * error, and their limits are appended to lists kept for the file's limits.
 */
#include "Apply.h"

#include <CLI/CLI.hpp>

#include "Exit.h"
#include "Serve.h"
#include "Session.h"
#include "log/Level.h"
#include "log/Log.h"
#include "mqtt/Mqtt.h"
#include "scpi/Scpi.h"

namespace zumeter {

namespace {

// Whether the command line gave the option itself.
bool given(const CLI::App& cmd, const std::string& name) {
  // An option that this command does not define counts as not given, so the file's value is then
  // taken.
  const auto* opt = cmd.get_option_no_throw(name);
  return opt != nullptr && opt->count() > 0;
}

void takeText(const ConfigTable& t, const char* key, const CLI::App& cmd, const std::string& option,
              std::string& into) {
  // Checked even where the command line wins, so that a wrong file is told the first time.
  auto v = t.text(key);
  if (v && v->empty()) throw fail::badArguments(t.where(key) + ": is empty", "give a value or leave the key out");
  if (v && !given(cmd, option)) into = std::move(*v);
}

}  // namespace

CLI::Option* addConfigOption(CLI::App& cmd, std::string& file) {
  return cmd
      .add_option("--config", file, "Read the meters and settings from FILE (TOML, docs/serve.md); options given win")
      ->type_name("FILE");
}

void useConfiguredMeters(const Config& c, Options& opt) {
  if (c.meters.empty()) return;
  // Port 0 counts as given here; a negative port means none.
  if (opt.simulate || !opt.devices.empty() || opt.port >= 0 || !opt.hid.empty() || !opt.replayFile.empty())
    throw fail::badArguments(c.file + " names the meters, and so does the command line",
                             "leave out --device, --port, --hid, --simulate and --replay, or the [[meter]] tables");
  // The three lists stay parallel: a meter without a serial still pushes its absent value, so one
  // index means the same meter in each.
  for (const auto& m : c.meters) {
    opt.devices.push_back(m.device);
    opt.names.push_back(m.name);
    opt.expectedSerials.push_back(m.serial);
  }
}

void useMqttConfig(const Config& c, const CLI::App& cmd, MqttOptions& o) {
  const ConfigTable& t = c.table("mqtt");
  t.allowOnly({"url", "user", "password_file", "cafile", "cert", "key", "queue_limit"});
  if (const auto url = t.text("url"))
    if (const auto u = parseMqttUrl(*url); !u)
      throw fail::badArguments(t.where("url") + ": " + u.error(), "see docs/config.md");
  takeText(t, "url", cmd, "--mqtt", o.url);
  takeText(t, "user", cmd, "--mqtt-user", o.user);
  takeText(t, "password_file", cmd, "--mqtt-password-file", o.passwordFile);
  takeText(t, "cafile", cmd, "--mqtt-cafile", o.cafile);
  takeText(t, "cert", cmd, "--mqtt-cert", o.cert);
  takeText(t, "key", cmd, "--mqtt-key", o.key);
  // The range is checked before the command line is asked: queue_limit = 0 throws even when
  // --mqtt-queue is given.
  if (const auto n = t.whole("queue_limit", 1, 10000000); n && !given(cmd, "--mqtt-queue"))
    o.queueLimit = static_cast<std::size_t>(*n);
}

void useServeConfig(const Config& c, const CLI::App& cmd, ServeOptions& o) {
  const ConfigTable& t = c.table("serve");
  t.allowOnly({"listen", "token_file", "interval_ms", "allow_set"});
  takeText(t, "listen", cmd, "--listen", o.listen);
  // Set under the same condition as the value above, so that listenSource points into the file
  // only when the address came from there.
  if (t.has("listen") && !given(cmd, "--listen")) o.listenSource = t.where("listen");
  takeText(t, "token_file", cmd, "--token-file", o.tokenFile);
  if (const auto ms = t.number("interval_ms", 50.0, 3600000.0); ms && !given(cmd, "--interval")) o.intervalMs = *ms;
  if (const auto set = t.flag("allow_set"); set && !given(cmd, "--allow-set")) o.allowSet = *set;
  useMqttConfig(c, cmd, o.mqtt);
}

void useLogConfig(const Config& c, LogOptions& o) {
  for (const auto& m : c.meters)
    for (const auto& [limit, into] : {std::pair{&m.min, &o.fileMin}, std::pair{&m.max, &o.fileMax}}) {
      // The pairs hold pointers, so one body serves min and max without copying the limits; the
      // second star asks whether the optional holds one.
      if (!*limit) continue;
      const auto& l = **limit;
      if (const auto problem = levelKindProblem(Level{l.level, l.db}, o.relative); !problem.empty())
        throw fail::badArguments(l.where + ": " + problem, o.relative ? "give the meter's limits in dB, like \"-2.5dB\""
                                                                      : "leave it out, or log with --relative");
      into->push_back(Limit{m.device, l.level, l.where});
    }
}

void useScpiConfig(const Config& c, const CLI::App& cmd, ScpiOptions& o) {
  const ConfigTable& t = c.table("scpi");
  t.allowOnly({"listen", "allow_remote"});
  takeText(t, "listen", cmd, "--listen", o.listen);
  if (const auto remote = t.flag("allow_remote"); remote && !given(cmd, "--allow-remote")) o.allowRemote = *remote;
}

}  // namespace zumeter
