// zudrv::Meter: one link core, its own lock, ticks and notices; every operation a result with the
// error of the step that failed.

#include "ZUDrvNet/api/Meter.h"

#include <cmath>
#include <future>
#include <mutex>
#include <type_traits>
#include <utility>

#include "ZUDrvNet/api/Settings.h"
#include "ZUDrvNet/autotest/AutoTestDecode.h"
#include "ZUDrvNet/link/Core.h"
#include "ZUDrvNet/link/Limits.h"
#include "ZUDrvNet/link/Try.h"
#include "ZUDrvNet/memory/StoredCell.h"
#include "ZUDrvNet/platform/FairMutex.h"
#include "ZUDrvNet/platform/PeriodicTimer.h"
#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/HID.h"
#include "ZUDrvNet/ports/RS232.h"

namespace zudrv {

// Definitions kept here pass the link layer's values on, so that a host does not have to include
// its headers.
const std::int32_t kSearchBaud = ZU_RPC::proto::kSearchBaud;
const std::int16_t kUsbPortNumber = ZU_RPC::proto::kUsbPortNumber;

void set_trace(TraceSink sink) { ZU_RPC::SetDebugOutput(std::move(sink)); }

namespace {
using core::Course;
using core::LinkFailure;
using Guard = std::lock_guard<platform::FairMutex>;
namespace proto = ZU_RPC::proto;
namespace mem = ZU_RPC::mem;
namespace at = ZU_RPC::autotest;
}  // namespace

// Each name is a string literal, so the returned view stays valid for the whole run.
std::string_view to_string(MemoryType type) {
  switch (type) {
    case MemoryType::Source:
      return "source";
    case MemoryType::Meter:
      return "meter";
    case MemoryType::ReturnLoss:
      return "return-loss";
    case MemoryType::AutoTest:
      return "auto-test";
    case MemoryType::MultiAutoTest:
      return "multi-auto-test";
    case MemoryType::BiDirAutoTest:
      return "bidir-auto-test";
  }
  // Reached by a value outside the enumerators, which a cast from a stored type code can produce.
  // With no default in the switch, a compiler can warn when a new enumerator lacks a name.
  return "unknown";
}

// State shared by a Meter, its timer and its subscriptions. Subscriptions hold it weakly, so they
// do not keep the link open. Everything that talks to the link goes through `lock`.
struct Meter::Impl {
  template <typename F>
  struct Subscriber {
    using Fn = F;
    std::uint64_t id;
    // Shared, so that a callback which cancels itself while running is not destroyed under its own
    // feet.
    std::shared_ptr<F> fn;
  };

  std::shared_ptr<core::Link> link = std::make_shared<core::Link>();
  // Has to be re-entrant: tick() holds it while callbacks run, and Watch's callback calls power(),
  // which takes it again on the same thread.
  platform::FairMutex lock;
  bool found = false;  // found and not unlinked since: a closed link now means a lost one
  std::string where;
  // Stays -1 for a meter opened by a device path, which has no port number.
  int port = -1;
  std::int64_t sequence = 0;
  std::unique_ptr<platform::PeriodicTimer> timer;
  std::vector<Subscriber<std::function<void(const Tick&)>>> onTick;
  std::vector<Subscriber<std::function<void()>>> onLost;
  std::uint64_t nextId = 1;
  // Probes of the search on later ports, still under way when this meter answered first.
  std::vector<std::future<Status>> lingering;

  Impl() {
    // A closed link has nothing to tick for; the timer object is kept, so start_ticks() can enable
    // it again later.
    link->onClosed = [this] {
      if (timer) timer->setEnabled(false);
    };
    link->onLost = [this] {
      // By index: a callback may subscribe or cancel, which moves the list.
      for (std::size_t i = 0; i < onLost.size(); ++i) {  // NOLINT(modernize-loop-convert)
        // A copy of the pointer keeps the callback alive even if it removes its own entry from the
        // list.
        const auto fn = onLost[i].fn;
        (*fn)();
      }
    };
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    // First the timer, without the lock: a tick waiting for it gives up.
    timer.reset();
    // A future from std::async waits for its task when destroyed, so this blocks until the
    // leftover probes end. Done ahead of the lock, so that the wait does not hold it.
    lingering.clear();
    Guard g(lock);
    // Both handlers capture `this`; cleared before close() so that closing does not call back into
    // an object being destroyed.
    link->onLost = nullptr;
    link->onClosed = nullptr;
    (void)link->exitGroup();
    link->close();
  }

  // Tells two cases of a missing link apart. With `found` set the link went away by itself and the
  // host gets LinkLost; after unlink() the flag is false and NoLink stays as it is.
  [[nodiscard]] Error error(const Error& e, std::string_view what) const {
    if (e.kind() == ErrorKind::NoLink && found)
      return {ErrorKind::LinkLost, std::string(what) + ": the link to the meter was lost; find it again", e.cause()};
    return e.during(what);
  }

  // Runs `f` on the linked meter under this meter's lock; its result, its error led by `what`.
  template <typename F>
  auto call(std::string_view what, F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    // Held for the whole of `f`, so an operation of several exchanges, such as a count followed by
    // its items, is not mixed with another thread's.
    Guard g(lock);
    // Checked before `f` runs, so the operations need no check of their own; the failure goes
    // through error() and so becomes LinkLost where that fits.
    if (!link->opened()) return R(tl::unexpected(error(core::linkError(LinkFailure::Closed), what)));
    R r = std::forward<F>(f)();
    if (!r) return R(tl::unexpected(error(r.error(), what)));
    return r;
  }

  // Timer callback. It gives up if the lock is not obtained, and holds it while the subscribers
  // run, so their own calls on the meter see no other thread's exchange in between.
  void tick(const std::stop_token& stop) {
    // Ahead of the calls waiting: a tick waits for the call under way only.
    if (!lock.lock(stop, true)) return;
    Guard g(lock, std::adopt_lock);
    // Asked again because the stop or the closing may have come while this tick waited for the
    // lock.
    if (stop.stop_requested() || !link->portOpened()) return;
    // Counted after the checks, so a skipped tick leaves no gap: the first one delivered is 1, the
    // next 2. All subscribers get the same number and time.
    const Tick t{++sequence, Stamp::now()};
    // By index: a callback may subscribe or cancel, which moves the list.
    for (std::size_t i = 0; i < onTick.size(); ++i) {  // NOLINT(modernize-loop-convert)
      const auto fn = onTick[i].fn;
      (*fn)(t);
    }
  }

  // One routine for both lists; the member pointer `list` says which one, here and again when the
  // subscription is cancelled.
  template <typename List, typename F>
  Subscription subscribe(const std::shared_ptr<Impl>& self, List Impl::*list, F callback) {
    Guard g(lock);
    // Ids are not reused, so cancelling finds its own entry even after others were removed and
    // positions shifted.
    const std::uint64_t id = nextId++;
    (this->*list).push_back({id, std::make_shared<typename List::value_type::Fn>(std::move(callback))});
    // The weak pointer lets a Subscription outlive its meter; cancelling then does nothing.
    return Subscription([weak = std::weak_ptr<Impl>(self), list, id] {
      // Declared ahead of the guard, so the lock is released before this reference, possibly the
      // last, goes away.
      const auto impl = weak.lock();
      if (!impl) return;
      Guard g(impl->lock);
      auto& l = (*impl).*list;
      std::erase_if(l, [id](const auto& s) { return s.id == id; });
    });
  }
};

// The subscription held so far is cancelled first, then the other's is taken over; the self check
// keeps an assignment to itself from cancelling it.
Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    remove_ = std::move(other.remove_);
  }
  return *this;
}

void Subscription::reset() {
  if (!remove_) return;
  // Moved out before the call, so a reset() entered again from within finds nothing to do.
  auto remove = std::move(remove_);
  // A moved-from std::function may hold anything, so it is emptied explicitly.
  remove_ = nullptr;
  // reset() is used by the noexcept move assignment, where an escaping exception would end the
  // program.
  try {
    remove();
  } catch (...) {
  }
}

Meter::Meter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Meter::Meter(Meter&&) noexcept = default;
Meter& Meter::operator=(Meter&& other) noexcept = default;
Meter::~Meter() = default;

// ---- finding -------------------------------------------------------------------------------

namespace {

std::string serialPlace(int port) {
  return "serial port " + std::to_string(port) + " (" + ZURS232::RS232::DevicePath(port) + ")";
}

// The serial search order: ports 1 to 15, then 0.
std::vector<std::uint8_t> serialOrder() {
  std::vector<std::uint8_t> order;
  // With 16 ports, i = 0 gives port 1, i = 14 gives 15, and i = 15 wraps round to 0.
  for (unsigned i = 0; i < ZURS232::kPortCount; ++i)
    order.push_back(static_cast<std::uint8_t>((i + 1) % ZURS232::kPortCount));
  return order;
}

}  // namespace

// For any port, USB is tried first and the serial ports only when it gives no meter. A named port
// or path is the one place tried. The `Impl` gets its `found`, `where` and `port` before a Meter
// is made from it.
Result<Meter> Meter::find(const Port& where) {
  auto impl = std::make_shared<Impl>();
  switch (where.kind_) {
    case Port::Kind::Any: {
      {
        Guard g(impl->lock);
        if (impl->link->findUsb()) {
          impl->found = true;
          impl->where = "USB-HID";
          impl->port = proto::kUsbPortNumber;
          return Meter(std::move(impl));
        }
      }
      std::optional<Error> refused;
      // The serial search makes an `Impl` for each port, so the one used for the USB attempt is
      // not reused.
      auto found = searchSerial(true, &refused);
      // A meter that answered but took no command is worth more to the host than "none".
      if (found.empty() && refused) return fail(*refused);
      if (found.empty()) return fail(ErrorKind::NoMeter, "no meter found on USB-HID or the serial ports");
      return Meter(std::move(found.front()));
    }
    case Port::Kind::Number:
    case Port::Kind::Path: {
      // Checked before the narrowing to 8 bits below, where 256 would turn into port 0.
      if (where.kind_ == Port::Kind::Number && (where.number_ < 0 || where.number_ >= ZURS232::kPortCount))
        return fail(ErrorKind::OutOfRange, "serial port " + std::to_string(where.number_) + ": ports are 0 to 15");
      const bool byPath = where.kind_ == Port::Kind::Path;
      if (byPath && where.path_.empty()) return fail(ErrorKind::NoDevice, "no device named");
      // For a port number this path serves the error messages; the link itself is given the number
      // and an empty path.
      const std::string path = byPath ? where.path_ : ZURS232::RS232::DevicePath(where.number_);
      Guard g(impl->lock);
      // A port number opens as the port does (its transport, when a host set one); a path opens itself.
      if (auto probed = impl->link->findAt(static_cast<std::uint8_t>(byPath ? 0 : where.number_),
                                           byPath ? path : std::string(), proto::kSearchBaud);
          !probed) {
        // These kinds tell the host what is wrong with the port, so they are passed on with the
        // path added. Anything else is reported as no meter answering there.
        switch (probed.error().kind()) {
          case ErrorKind::CannotOpen:
          case ErrorKind::NoDevice:
          case ErrorKind::AccessDenied:
          case ErrorKind::Busy:
          case ErrorKind::NotADevice:
          case ErrorKind::Refused:
            return fail(probed.error().during(path));
          default:
            return fail(ErrorKind::NoMeter, "no meter answered on " + path);
        }
      }
      impl->found = true;
      impl->where = byPath ? path : serialPlace(where.number_);
      if (!byPath) impl->port = where.number_;
      break;
    }
  }
  return Meter(std::move(impl));
}

// Probes each serial port with an `Impl` of its own, so the probes share no lock or link. Returns
// the meters in search order, at most one with `firstOnly`; `refused`, if given, receives the
// first refusal met in that order.
std::vector<std::shared_ptr<Meter::Impl>> Meter::searchSerial(bool firstOnly, std::optional<Error>* refused) {
  const auto order = serialOrder();
  std::vector<std::shared_ptr<Impl>> probes;
  for (std::size_t i = 0; i < order.size(); ++i) probes.push_back(std::make_shared<Impl>());
  auto probe = [](Impl& p, std::uint8_t port) {
    Guard g(p.lock);
    return p.link->findAt(port, std::string(), proto::kSearchBaud);
  };
  std::vector<std::future<Status>> results;
  // An ordered search defers each probe until its get() below, so ports are tried one by one on
  // this thread. Otherwise all probes start at once, each on its own thread.
  const bool ordered = ZURS232::RS232::OrderedSearch();
  for (std::size_t i = 0; i < order.size(); ++i)
    results.push_back(std::async(ordered ? std::launch::deferred : std::launch::async,
                                 [p = probes[i], port = order[i], probe]() mutable {
                                   // Let go of the probe when done: a meter found on a later port
                                   // than the one answered with is not held on to.
                                   const auto self = std::move(p);
                                   return probe(*self, port);
                                 }));
  std::vector<std::shared_ptr<Impl>> found;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Results are taken in search order, not as they finish. With meters on ports 3 and 7, port 3
    // wins even if 7 answers sooner.
    if (auto r = results[i].get(); !r) {
      // An earlier refusal is kept; later ones do not replace it.
      if (refused && !*refused && r.error().kind() == ErrorKind::Refused)
        *refused = r.error().during(serialPlace(order[i]));
      continue;
    }
    // get() has returned, so the probe's thread is done with this link and the fields can be set
    // without the lock.
    auto& impl = probes[i];
    impl->found = true;
    impl->where = serialPlace(order[i]);
    impl->port = order[i];
    if (firstOnly) {
      // Deferred probes never run; those under way end on their own and are waited for.
      for (std::size_t j = i + 1; j < order.size(); ++j)
        if (!ordered) impl->lingering.push_back(std::move(results[j]));
      found.push_back(std::move(impl));
      return found;
    }
    found.push_back(std::move(impl));
  }
  return found;
}

// USB comes first, then the serial meters in search order. All probes are waited for, and a port
// that refuses is left out without an error; no meter gives an empty list.
std::vector<Meter> Meter::find_all() {
  std::vector<Meter> out;
  if (auto usb = std::make_shared<Impl>(); usb->link->findUsb()) {
    usb->found = true;
    usb->where = "USB-HID";
    usb->port = proto::kUsbPortNumber;
    out.push_back(Meter(std::move(usb)));
  }
  for (auto& impl : searchSerial(false, nullptr)) out.push_back(Meter(std::move(impl)));
  return out;
}

bool Meter::linked() {
  Guard g(impl_->lock);
  return impl_->link->portOpened();
}
// Read without the lock, as are port()'s: both fields are written during the search, before a
// Meter exists.
const std::string& Meter::where() const { return impl_->where; }
int Meter::port() const { return impl_->port; }

void Meter::unlink() {
  Guard g(impl_->lock);
  // Cleared first, so that later calls report NoLink, a link given up on purpose, and not
  // LinkLost.
  impl_->found = false;
  if (impl_->timer) impl_->timer->setEnabled(false);
  (void)impl_->link->exitGroup();
  impl_->link->close();
}

Result<Identity> Meter::identity() {
  auto& l = *impl_->link;
  return impl_->call("identity", [&]() -> Result<Identity> {
    const auto& session = l.session();
    // Without a session the type is 0.
    const std::uint8_t type = session ? session->instrumentType : 0;
    // Each step names itself in its error before call() adds "identity", so the host can see which
    // of the queries failed.
    ZUDRV_TRY(serial, l.serialNumber(false).map_error([](const Error& e) { return e.during("serial number"); }));
    ZUDRV_TRY(firmware, l.firmwareVersion().map_error([](const Error& e) { return e.during("firmware version"); }));
    ZUDRV_TRY(rl, l.ltReturnLossSupported().map_error([](const Error& e) { return e.during("capabilities"); }));
    return Identity{type, static_cast<std::uint32_t>(*serial), *firmware, *rl, impl_->where};
  });
}

// ---- power meter ---------------------------------------------------------------------------

Result<Reading<Dbm>> Meter::power() {
  // The time is stamped after the exchange, once the value is here; an error passes through map()
  // untouched.
  return impl_->call("power", [&] { return impl_->link->pmPower(); }).map([](double v) {
    return Reading<Dbm>{Dbm{v}, Stamp::now()};
  });
}

namespace {
// The decoders give 0.0 for a code whose addition means "no wavelength"; no wavelength is 0 nm.
std::optional<Nm> decodedWavelength(double nm) {
  if (nm == 0.0) return std::nullopt;
  return Nm{nm};
}

// For a live query a missing wavelength is an error. Stored cells and auto tests use
// decodedWavelength() directly and keep it as an empty optional.
Result<Nm> wavelengthOf(Result<double> v) {
  if (!v) return tl::unexpected(std::move(v).error());
  const auto nm = decodedWavelength(*v);
  if (!nm) return fail(ErrorKind::NoResult, "the meter reports no wavelength");
  return *nm;
}

// Ids run from 1 to the count. One failed query fails the whole list, so a caller does not mistake
// a partial list for a full one.
Result<std::vector<Nm>> wavelengthList(core::Link& l) {
  ZUDRV_TRY(count, l.pmWavelengthCount());
  std::vector<Nm> out;
  // The counter is wider than the 8-bit id, so a count of 255 still ends the loop.
  for (unsigned id = 1; id <= *count; ++id) {
    ZUDRV_TRY(w, wavelengthOf(l.pmWavelength(static_cast<std::uint8_t>(id))));
    out.push_back(*w);
  }
  return out;
}
}  // namespace

Result<Nm> Meter::wavelength() {
  // Id 0 stands apart from the list, whose ids begin at 1.
  return impl_->call("wavelength", [&] { return wavelengthOf(impl_->link->pmWavelength(0)); });
}

Result<std::vector<Nm>> Meter::wavelengths() {
  return impl_->call("wavelengths", [&] { return wavelengthList(*impl_->link); });
}

Status Meter::set_wavelength(Nm wavelength) {
  // Checked ahead of the lock and the link, so a bad value costs no exchange and is refused even
  // when unlinked.
  ZUDRV_CHECK(check_wavelength_setting(wavelength.nm));
  return impl_->call("set wavelength", [&]() -> Status {
    // The meter takes only the wavelengths it measures at; another one, even a few nm off, would
    // change nothing or tune it to a neighbour.
    ZUDRV_TRY(list, wavelengthList(*impl_->link));
    std::string known;
    bool measures = false;
    for (const Nm& w : *list) {
      // The match is exact. With 1310 and 1550 in the list, 1311 is refused with "wavelength 1311
      // nm: the meter measures at 1310, 1550 nm".
      measures = measures || wavelength.nm == w.nm;
      known += (known.empty() ? "" : ", ") + ZU_RPC::formatNumber(w.nm);
    }
    if (!measures)
      return fail(ErrorKind::OutOfRange,
                  "wavelength " + ZU_RPC::formatNumber(wavelength.nm) + " nm: the meter measures at " + known + " nm");
    return impl_->link->pmSetWavelength(wavelength.nm, Course::Checked);
  });
}

Status Meter::wavelength_up() {
  return impl_->call("wavelength up", [&] { return impl_->link->pmStepWavelength(true); });
}
Status Meter::wavelength_down() {
  return impl_->call("wavelength down", [&] { return impl_->link->pmStepWavelength(false); });
}

Result<Dbm> Meter::reference() {
  return impl_->call("reference", [&] { return impl_->link->pmReference(); }).map([](double v) { return Dbm{v}; });
}

Status Meter::set_reference(Dbm reference) {
  ZUDRV_CHECK(check_reference_setting(reference.dbm));
  return impl_->call("set reference", [&] { return impl_->link->pmSetReference(reference.dbm); });
}

Result<bool> Meter::relative_mode() {
  return impl_->call("relative mode", [&] { return impl_->link->pmRelMode(); });
}
Status Meter::set_relative_mode(bool on) {
  return impl_->call("set relative mode", [&] { return impl_->link->pmSetRelMode(on); });
}

namespace {
// A status flag as the meter reports it now.
Result<bool> statusFlag(core::Link& l, bool core::Link::*flag) {
  // The link's flags are as old as the last status query, so a new one comes first; if it fails,
  // its error is returned and not the old flag.
  ZUDRV_CHECK(l.statusQuery());
  return l.*flag;
}
}  // namespace

Result<bool> Meter::hold() {
  return impl_->call("hold", [&] { return statusFlag(*impl_->link, &core::Link::m_OnHold); });
}
Status Meter::set_hold(bool on) {
  return impl_->call("set hold", [&] { return impl_->link->pmSetHold(on); });
}

Result<std::optional<double>> Meter::tone() {
  return impl_->call("tone", [&] { return impl_->link->pmToneAsked(); });
}

Result<bool> Meter::autotest_mode() {
  return impl_->call("auto-test mode", [&] { return statusFlag(*impl_->link, &core::Link::m_AutoTest); });
}
Result<bool> Meter::two_way_autotest_mode() {
  return impl_->call("two-way auto-test mode", [&] { return statusFlag(*impl_->link, &core::Link::m_2WayAutoTest); });
}

// ---- light sources and return loss ----------------------------------------------------------

Result<std::vector<Nm>> Meter::sources() {
  auto& l = *impl_->link;
  return impl_->call("light sources", [&]() -> Result<std::vector<Nm>> {
    ZUDRV_TRY(count, l.lsDeviceCount());
    std::vector<Nm> out;
    // Sources are asked for by index from 0, while set_source() takes 1 to the count: with three
    // sources, 0 to 2 here and 1 to 3 there.
    for (unsigned d = 0; d < *count; ++d) {
      ZUDRV_TRY(w, wavelengthOf(l.lsSourceWavelength(static_cast<std::uint8_t>(d), Course::Checked)));
      out.push_back(*w);
    }
    return out;
  });
}

Result<std::optional<std::uint8_t>> Meter::current_source() {
  return impl_->call("light source in use", [&] { return impl_->link->lsCurrentDevice(); }).map([](std::uint8_t d) {
    // Device 0 means that no source is in use.
    return d == 0 ? std::nullopt : std::optional<std::uint8_t>(d);
  });
}

Status Meter::set_source(std::uint8_t device) {
  return impl_->call("set light source", [&]() -> Status {
    // The count is asked for on each call, so the range is that of the meter linked now; 0 is
    // refused too, so this cannot switch back to no source.
    ZUDRV_TRY(count, impl_->link->lsDeviceCount());
    if (device < 1 || device > *count)
      return fail(ErrorKind::OutOfRange,
                  "light source " + std::to_string(device) + ": the meter has " + std::to_string(*count));
    return impl_->link->lsSetCurrentDevice(device);
  });
}

Result<bool> Meter::return_loss_supported() {
  return impl_->call("return-loss support", [&] { return impl_->link->ltReturnLossSupported(); });
}

Result<bool> Meter::return_loss_mode() {
  // Returns the flag the link holds, without an exchange; hold() by contrast queries first. A
  // closed link still gives an error through call().
  return impl_->call("return-loss mode", [&]() -> Result<bool> { return impl_->link->m_RetLossMode; });
}

namespace {
Status needsReturnLoss(core::Link& l) {
  ZUDRV_TRY(supported, l.ltReturnLossSupported());
  if (!*supported) return fail(ErrorKind::NotSupported, "this meter has no return-loss function");
  return {};
}
}  // namespace

Status Meter::set_return_loss_mode(bool on) {
  return impl_->call("set return-loss mode", [&]() -> Status {
    // Only switching on needs the function; switching off is passed on for any meter.
    if (on) ZUDRV_CHECK(needsReturnLoss(*impl_->link));
    return impl_->link->ltSetReturnLossMode(on);
  });
}

Result<Reading<Db>> Meter::return_loss() {
  return impl_
      ->call("return loss",
             [&]() -> Result<double> {
               // Asked before measuring, so a meter without the function gives NotSupported and
               // not a meaningless number.
               ZUDRV_CHECK(needsReturnLoss(*impl_->link));
               return impl_->link->ltReturnLoss();
             })
      .map([](double v) {
        return Reading<Db>{Db{v}, Stamp::now()};
      });
}

// ---- stored results ------------------------------------------------------------------------

Result<std::uint32_t> Meter::memory_count() {
  return impl_->call("memory map", [&] { return impl_->link->memCount(); });
}

namespace {

// Turns the raw bytes of a cell into the public value. Index and label are filled in even for an
// empty cell, so a listing can still show it.
MemoryCell valueOf(const core::CellBytes& bytes, std::uint32_t index, std::string label) {
  MemoryCell out;
  out.index = index;
  out.label = std::move(label);
  const mem::StoredCell c(bytes);
  const auto name = c.typeName();
  if (!name) return out;  // empty
  out.state = MemoryCell::State::Stored;
  // A plain cast, so the MemoryType values have to equal the type codes stored in the cell. It
  // comes after the name check, which turns away codes without a name.
  out.type = static_cast<MemoryType>(c.type());
  out.type_name = *name;
  out.remote_serial = c.remoteSerial();
  out.modulated = c.modulation();
  for (std::uint8_t w = 0; w < c.count(); ++w) {
    StoredWavelength s;
    s.wavelength = decodedWavelength(c.wavelength(w));
    // A quantity the cell does not hold becomes an empty optional, not 0, which would be a valid
    // level. This helper and the next differ just in the unit.
    auto dbm = [&](mem::Quantity q, bool local) -> std::optional<Dbm> {
      if (const auto v = c.level(q, local, w)) return Dbm{*v};
      return std::nullopt;
    };
    auto db = [&](mem::Quantity q, bool local) -> std::optional<Db> {
      if (const auto v = c.level(q, local, w)) return Db{*v};
      return std::nullopt;
    };
    // The flag picks the side: true for this meter's own values, false for the remote ones. Source
    // power is taken from the remote side.
    s.source_power = dbm(mem::kSourcePower, false);
    s.power = dbm(mem::kPowerReading, true);
    s.reference = dbm(mem::kReference, true);
    s.return_loss = db(mem::kReturnLoss, true);
    s.rl_offset = db(mem::kRLOffset, true);
    s.remote_power = dbm(mem::kPowerReading, false);
    s.remote_reference = dbm(mem::kReference, false);
    s.remote_return_loss = db(mem::kReturnLoss, false);
    s.remote_rl_offset = db(mem::kRLOffset, false);
    out.wavelengths.push_back(s);
  }
  return out;
}

}  // namespace

Result<MemoryCell> Meter::memory_cell(std::uint32_t index) {
  auto& l = *impl_->link;
  // A named string, because call() takes a view of it and uses it after the operation has run.
  const std::string what = "memory cell " + std::to_string(index);
  return impl_->call(what, [&]() -> Result<MemoryCell> {
    ZUDRV_TRY(addr, l.cellAddress(index));
    core::CellBytes bytes;
    std::shared_ptr<const core::LinkSession> taken;
    auto transferred = l.transferCell(bytes, *addr, taken, Course::Checked);
    // NotSupported is let through: the bytes did arrive, and the cell is marked Unreadable below.
    // Any other failure ends the call.
    if (!transferred && transferred.error().kind() != ErrorKind::NotSupported) return fail(transferred.error());
    MemoryCell out = valueOf(bytes, index, l.memLabel(index));
    // Read, but of a memory type this library does not know.
    if (!transferred) out.state = MemoryCell::State::Unreadable;
    return out;
  });
}

// Reads all cells and returns what it got, with `error` set if the count failed or the link went
// away. A cell that fails for another reason takes its place in the list as Failed.
Memory Meter::memory(const Progress& progress) {
  Memory out;
  auto count = memory_count();
  if (!count) {
    out.error = std::move(count).error();
    return out;
  }
  out.count = *count;
  // Cell by cell, each under the lock on its own, so that other calls and ticks get their turn.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto cell = memory_cell(i);
    if (!cell) {
      const ErrorKind k = cell.error().kind();
      // Further cells would fail the same way, so the loop ends. If the link goes at index 57 of
      // 200, cells 0 to 56 are kept, `count` stays 200 and the last progress was (57, 200).
      if (k == ErrorKind::LinkLost || k == ErrorKind::NoLink) {
        out.error = std::move(cell).error();
        break;
      }
      MemoryCell failed;
      failed.index = i;
      failed.label = impl_->link->memLabel(i);  // reads one atomic flag, no lock needed
      failed.state = MemoryCell::State::Failed;
      failed.error = std::move(cell).error();
      out.cells.push_back(std::move(failed));
    } else {
      out.cells.push_back(std::move(*cell));
    }
    // Called for failed cells too, and without the meter's lock, so it may take its time.
    if (progress) progress(i + 1, *count);
  }
  return out;
}

// ---- auto tests ------------------------------------------------------------------------------

Result<OneWayResult> Meter::autotest_one_way() {
  return impl_->call("one-way auto test", [&]() -> Result<OneWayResult> {
    core::OneWayBytes r;
    std::shared_ptr<const core::LinkSession> taken;
    ZUDRV_CHECK(impl_->link->transferOneWay(r, taken));
    const auto v = at::decode(r);
    // The wavelength may be missing while the levels are given as decoded.
    return OneWayResult{decodedWavelength(v.wavelength), Dbm{v.sourcePower}, Dbm{v.reference}, Dbm{v.powerReading},
                        v.remoteSerial};
  });
}

Result<TwoWayInfo> Meter::autotest_two_way_info(std::int32_t wavelength_number) {
  return impl_->call("two-way auto-test information", [&]() -> Result<TwoWayInfo> {
    core::InfoBytes r;
    std::shared_ptr<const core::LinkSession> taken;
    ZUDRV_CHECK(impl_->link->transferInfo(r, wavelength_number, taken, Course::Checked));
    const auto v = at::decode(r);
    // The remote serial comes from the raw reply, the levels from the decoded one.
    return TwoWayInfo{
        wavelength_number,        decodedWavelength(v.wavelength), static_cast<std::uint32_t>(r.remoteSerial),
        Dbm{v.localSourcePower},  Dbm{v.localReference},           Db{v.localReturnLossOffset},
        Dbm{v.remoteSourcePower}, Dbm{v.remoteReference},          Db{v.remoteReturnLossOffset}};
  });
}

Result<TwoWayData> Meter::autotest_two_way_data(std::int32_t wavelength_number, bool wait_for_new) {
  return impl_->call("two-way auto-test data", [&]() -> Result<TwoWayData> {
    auto& l = *impl_->link;
    core::DataBytes r;
    std::shared_ptr<const core::LinkSession> taken;
    // The reading held now, so that a new one is one that differs from it.
    ZUDRV_CHECK(l.transferData(r, wavelength_number, false, taken));
    // The meter's lock is held during this wait, so ticks and calls from other threads wait too.
    // If it fails, the call fails and the earlier reading is dropped.
    if (wait_for_new) ZUDRV_CHECK(l.transferData(r, wavelength_number, true, taken));
    const auto v = at::decode(r);
    // A meter without return loss sends bytes there too, which measure nothing.
    ZUDRV_TRY(rl, l.ltReturnLossSupported());
    // The wavelength number is the one in the reply, not the argument. Only the local return loss
    // depends on this meter's capability.
    return TwoWayData{r.wavelengthNumber, Dbm{v.localPowerReading}, Dbm{v.remotePowerReading},
                      *rl ? std::optional<Db>(Db{v.localReturnLoss}) : std::nullopt, Db{v.remoteReturnLoss}};
  });
}

// ---- ticks and notices -----------------------------------------------------------------------

Status Meter::start_ticks(std::chrono::milliseconds interval) {
  if (interval.count() < 1) return fail(ErrorKind::OutOfRange, "tick interval: at least 1 ms");
  Impl& m = *impl_;
  return m.call("ticks", [&]() -> Status {
    // Made once and then reused. The callback's plain reference to the `Impl` is good for as long
    // as the timer lives, because ~Impl() destroys the timer first.
    if (!m.timer)
      m.timer = std::make_unique<platform::PeriodicTimer>([&m](const std::stop_token& st) { m.tick(st); },
                                                          static_cast<double>(interval.count()), "zu-meter");
    // Needed for a timer that already exists: calling start_ticks() again changes the interval for
    // all subscribers.
    m.timer->setInterval(static_cast<double>(interval.count()));
    m.timer->setEnabled(true);
    return {};
  });
}

void Meter::stop_ticks() {
  // tick() holds this lock while callbacks run, so a call from another thread returns after the
  // tick in progress.
  Guard g(impl_->lock);
  if (impl_->timer) impl_->timer->setEnabled(false);
}

// The callback runs with the meter's lock held: it may call the meter, but a slow one holds up
// other threads.
Subscription Meter::on_tick(std::function<void(const Tick&)> callback) {
  return impl_->subscribe(impl_, &Impl::onTick, std::move(callback));
}

Subscription Meter::on_lost(std::function<void()> callback) {
  return impl_->subscribe(impl_, &Impl::onLost, std::move(callback));
}

// ---- Watch ---------------------------------------------------------------------------------

Watch::Watch(Meter& meter, std::chrono::milliseconds interval, std::uint32_t count, std::function<void()> on_row)
    : meter_(meter), count_(count), onRow_(std::move(on_row)) {
  // A loss found by a tick's own reading ends the watch only after that tick's row is in.
  auto end = [this](std::optional<Error> why) {
    {
      std::lock_guard lock(m_);
      // The first error stays; one that comes after the end is ignored.
      if (!ended_ && why && !error_) error_ = std::move(why);
      // The tick in progress still has its row to add, so the loss is just noted and the tick's
      // callback ends the watch.
      if (inTick_) {
        lostInTick_ = true;
        return;
      }
      ended_ = true;
      cv_.notify_all();
    }
    // Called without `m_`, so the host may call next() or ended() from it.
    if (onRow_) onRow_();
  };
  tick_ = meter_.on_tick([this](const Tick& t) {
    {
      // `m_` is released before the readings: a link lost during one of them calls `end` on this
      // same thread, which takes `m_` itself.
      std::lock_guard lock(m_);
      if (ended_) return;
      inTick_ = true;
    }
    Row row;
    row.sequence = t.sequence;
    row.taken = t.taken;
    row.power = meter_.power();
    row.wavelength = meter_.wavelength();
    row.reference = meter_.reference();
    std::optional<Error> lost;
    // Looks for the first LinkLost among the three readings. Any other error stays in its row and
    // the watch goes on.
    for (const Error* e : {row.power ? nullptr : &row.power.error(), row.wavelength ? nullptr : &row.wavelength.error(),
                           row.reference ? nullptr : &row.reference.error()})
      if (e && e->kind() == ErrorKind::LinkLost && !lost) lost = *e;
    {
      std::lock_guard lock(m_);
      rows_.push_back(std::move(row));
      ++taken_;
      inTick_ = false;
      // If on_lost already reported the loss during this tick, its error is the one kept.
      if (lost && !error_) error_ = lost;
      // A `count_` of 0 means no limit. With 3, the third row ends the watch, and later ticks
      // return at the check of `ended_`.
      if ((count_ > 0 && taken_ >= count_) || lost || lostInTick_) ended_ = true;
      cv_.notify_all();
    }
    if (onRow_) onRow_();
  });
  // This callback and the tick's capture `this`, so the Watch has to stay where it is until stop()
  // has removed them.
  lost_ = meter_.on_lost(
      [end] { end(Error(ErrorKind::LinkLost, "watch: the meter stopped answering and the link closed")); });
  // Started after both subscriptions, so the first tick and an early loss are not missed. A failed
  // start is kept as the watch's error, and `onRow_` is then called from within the constructor.
  if (auto started = meter_.start_ticks(interval); !started) end(started.error());
}

Watch::~Watch() { stop(); }

void Watch::stop() {
  // Ticks end before the callbacks are removed. The timer belongs to the meter, so its other tick
  // subscribers stop as well.
  meter_.stop_ticks();
  tick_.reset();
  lost_.reset();
}

std::optional<Watch::Row> Watch::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  // The condition covers a row that came before the wait and wake-ups without cause.
  cv_.wait_for(lock, wait, [&] { return !rows_.empty() || ended_; });
  // Nothing means that the time ran out or the watch ended; ended() tells which. Rows still queued
  // at the end are handed out first.
  if (rows_.empty()) return std::nullopt;
  Row r = std::move(rows_.front());
  rows_.pop_front();
  return r;
}

bool Watch::ended() {
  std::lock_guard lock(m_);
  // Stays false while rows are queued, so a loop on it reads them all.
  return ended_ && rows_.empty();
}

std::optional<Error> Watch::error() {
  std::lock_guard lock(m_);
  // Empty when the watch ended by reaching its count without losing the link.
  return error_;
}

}  // namespace zudrv
