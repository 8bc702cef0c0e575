/*
 * Keeps a channel's meter read until serve stops. While the link is found, pump() takes rows from
 * the watch and onRow() stores and publishes them; when the watch ends, the loss is published and
 * search() relinks until the meter answers, then starts a new watch. Values that other threads
 * read are written under c.m, while c.use is held across a relink, when the meter and its watch
 * are replaced. No exchange with the meter is made under c.m, so a slow meter does not hold up
 * those readers.
 */
#include <algorithm>

#include "Commands.h"
#include "Server.h"
#include "ZUDrvNet/platform/Clock.h"

namespace zumeter::serve {

namespace {

constexpr auto kFirstBackOff = std::chrono::milliseconds(500);
// The pauses between attempts run 500, 1000, 2000, 4000, 8000 ms and then stay at 8000.
constexpr auto kLongestBackOff = std::chrono::milliseconds(8000);

}  // namespace

// The link is set before the event goes out, so that whoever reacts to the event by asking finds
// the new state.
void Server::publishLink(Channel& c, Link l, const std::optional<zudrv::Error>& why) {
  c.link = l;
  json data = {{"key", c.key}, {"link", linkName(l)}};
  if (why) data["error"] = {{"kind", zudrv::to_string(why->kind())}, {"message", why->message()}};
  fanout_.publish("link", data.dump());
  if (mqtt_)
    mqtt_->linkState(c.index, linkName(l),
                     why                ? why->message()
                     : l == Link::Found ? "the meter answers"
                                        : "",
                     why ? std::string(zudrv::to_string(why->kind())) : "");
}

void Server::pump(Channel& c) {
  zusim::Meter* sim = c.index == 0 ? s_.simulated() : nullptr;
  int rows = 0;
  bool unplugged = false;
  while (!stopping_) {
    if (c.link == Link::Found) {
      // No row and a watch that has not ended means only that none came yet; the loop then looks
      // at stopping_ again.
      const auto next = c.watch->next(kPumpWait);
      if (next) {
        onRow(c, *next);
        // With 3 the simulated meter is unplugged after the third row; a negative number turns
        // this off. The flag makes it happen once, so a replugged meter stays.
        if (sim && !unplugged && s_.options().simulateUnplugAfter >= 0 && ++rows >= s_.options().simulateUnplugAfter) {
          unplugged = true;
          sim->unplug();
        }
      } else if (c.watch->ended()) {
        const auto why = c.watch->error();
        {
          // Cleared before the loss is published, so that the old reading is not taken for a
          // current one.
          std::lock_guard lock(c.m);
          c.powerDbm.reset();
          ++c.linkLosses;
          c.lastTick = nullptr;
        }
        publishLink(c, Link::Lost, why);
      }
      continue;
    }
    search(c, sim);
  }
}

void Server::onRow(Channel& c, const zudrv::Watch::Row& row) {
  Results res("during serve");
  json data = {{"key", c.key}};
  const json fields = watchRowJson(row, start_, res);
  for (const auto& [key, value] : fields.items()) data[key] = value;
  // Not in the watch's row, which `watch` shares; read here so that a change made on the meter's
  // own keys shows at the next tick. The pump is the only one that relinks, so the meter stays.
  const auto relative = s_.meter(c.index).relative_mode();
  {
    std::lock_guard lock(c.m);
    // Four calls a tick, failed or not: if only the wavelength times out, exchanges grows by 4 and
    // the timeout count by 1.
    const auto count = [&](const auto& r) {
      ++c.exchanges;
      if (!r) ++c.failures[std::string(zudrv::to_string(r.error().kind()))];
    };
    count(row.power);
    count(row.wavelength);
    count(row.reference);
    count(relative);
    if (row.power)
      c.stats.add(*row.power);
    else
      c.stats.add_failed();
    // A value that failed this tick becomes empty instead of keeping the previous one.
    c.wavelengthNm = row.wavelength ? std::optional<double>(row.wavelength->nm) : std::nullopt;
    c.referenceDbm = row.reference ? std::optional<double>(row.reference->dbm) : std::nullopt;
    c.relative = relative ? std::optional<bool>(*relative) : std::nullopt;
    if (row.power)
      c.lastReadingUnixS = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Kept only when the wavelength was read in the same tick; the time of the last reading needs
    // the power alone.
    c.powerDbm = row.power && row.wavelength ? std::optional<double>(row.power->value.dbm) : std::nullopt;
    c.lastTick = data;
  }
  fanout_.publish("reading", data.dump());
  if (mqtt_ && *mqtt_) {
    // The form watch publishes, so that subscribers see one: its --json row, by the meter when several.
    json message;
    if (channels_.size() > 1) message["meter"] = c.label.toJson();
    for (const auto& [key, value] : fields.items()) message[key] = value;
    mqtt_->reading(c.index, message.dump(), row.power ? "" : std::string(zudrv::to_string(row.power.error().kind())));
  }
}

// Runs with c.use held by search(), and takes c.m itself, so the caller must not hold that.
void Server::identify(Channel& c) {
  Results res("while reading its identity");
  const Record id = identityRecord(s_, c.index, res);
  res.finish();
  json identity = toJson(id);
  const auto serial = identity["serial_number"].get<std::uint32_t>();
  MeterLabel label = s_.label(c.index);
  label.serialNumber = serial;
  const auto relative = s_.meter(c.index).relative_mode();
  json wavelengths = json::array();
  // A failed list leaves the array empty and does not fail the identification.
  if (const auto w = s_.meter(c.index).wavelengths())
    for (const auto& nm : *w) wavelengths.push_back(nm.nm);
  // All is read before the lock and stored in one go, so a reader that sees the serial number also
  // finds the identity.
  std::lock_guard lock(c.m);
  c.wavelengths = std::move(wavelengths);
  c.relative = relative ? std::optional<bool>(*relative) : std::nullopt;
  c.identity = std::move(identity);
  c.serialNumber = serial;
  c.label = std::move(label);
  if (mqtt_) mqtt_->identified(c.index, serial);
}

// A meter lost stays "lost" while it is searched for; "searching" is one not found since the start.
void Server::search(Channel& c, zusim::Meter* sim) {
  auto pause = kFirstBackOff;
  for (int attempt = 1; !stopping_; ++attempt) {
    if (sim && attempt == o_.simulateReplugAfter) sim->unplug(false);
    std::optional<ToolError> failed;
    {
      // Covers stopping the watch, relinking and starting the next watch, and is released before
      // the back-off. The old watch goes first because it was built on the meter that relink()
      // replaces.
      std::unique_lock lock(c.use);
      if (c.watch) c.watch->stop();
      c.watch.reset();
      try {
        s_.relink(c.index);
        // Another meter on the port is not the one lost.
        const auto id = s_.meter(c.index).identity();
        if (!id) throw toolError(id.error(), "while reading its identity");
        std::optional<std::uint32_t> known;
        {
          std::lock_guard l(c.m);
          known = c.serialNumber;
        }
        // The first meter found sets the serial number; afterwards another one counts as a failed
        // attempt, and the search goes on.
        if (known && id->serial_number != *known)
          throw fail::noMeterAt(s_.devicePath(c.index) + " (meter " + std::to_string(id->serial_number) +
                                " answers there)");
        if (!known) identify(c);
        c.watch = std::make_unique<zudrv::Watch>(s_.meter(c.index), interval());
      } catch (const ToolError& e) {
        failed = e;
      }
    }
    if (!failed) {
      // The watch is in place by now, which pump() relies on as soon as the link is Found.
      publishLink(c, Link::Found);
      return;
    }
    const auto until = zudrv::platform::now() + pause;
    // Sleeps in slices of at most kPumpWait so that a stop is noticed early; rounding up keeps a
    // last fraction from becoming a zero sleep that spins.
    while (!stopping_ && zudrv::platform::now() < until)
      zudrv::platform::sleepFor(std::min<zudrv::platform::Millis>(
          kPumpWait, std::chrono::ceil<zudrv::platform::Millis>(until - zudrv::platform::now())));
    pause = std::min(pause * 2, kLongestBackOff);
  }
}

}  // namespace zumeter::serve
