// The zudrv layer over tavo::netMeter: each call takes mut1, runs the described operation, and
// reads how the link's last exchange ended to turn the operation's failure value into an Error.

#include "ZUDrvNet/api/Meter.h"

#include <cmath>
#include <mutex>
#include <type_traits>
#include <utility>

#include "ZUDrvNet/autotest/AutoTestRecords.h"
#include "ZUDrvNet/link/Encodings.h"
#include "ZUDrvNet/memory/MemoryFormat.h"
#include "ZUDrvNet/memory/netMemCell.h"
#include "ZUDrvNet/meter/CEvents.h"
#include "ZUDrvNet/meter/netMeter.h"
#include "ZUDrvNet/ports/RS232.h"

namespace zudrv {

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
using ZU_RPC::LinkFailure;
namespace proto = ZU_RPC::proto;
namespace mem = ZU_RPC::mem;

std::recursive_mutex& theLock() { return ZU_RPC::zuRPC::mut1; }

// The kind and the words of a link failure; `found` tells a lost link from one never made.
std::pair<ErrorKind, const char*> describe(LinkFailure f, bool found) {
  switch (f) {
    case LinkFailure::None:
      break;
    case LinkFailure::Closed:
      return found ? std::pair{ErrorKind::LinkLost, "the link to the meter was lost; find it again"}
                   : std::pair{ErrorKind::NoLink, "no meter is linked"};
    case LinkFailure::CannotOpen:
      return {ErrorKind::CannotOpen, "the device cannot be opened"};
    case LinkFailure::NoDevice:
      return {ErrorKind::NoDevice, "no such device"};
    case LinkFailure::AccessDenied:
      return {ErrorKind::AccessDenied, "no permission to open the device"};
    case LinkFailure::PortBusy:
      return {ErrorKind::Busy, "another program holds the device"};
    case LinkFailure::NotADevice:
      return {ErrorKind::NotADevice, "not a serial device"};
    case LinkFailure::NoAcknowledge:
      return {ErrorKind::Timeout, "the meter did not acknowledge in time"};
    case LinkFailure::NoReply:
      return {ErrorKind::Timeout, "the meter did not answer in time"};
    case LinkFailure::WrongAcknowledge:
      return {ErrorKind::Refused, "the meter did not acknowledge the command"};
    case LinkFailure::Refused:
      return {ErrorKind::Refused, "Communication failure after resync"};
    case LinkFailure::BadReply:
      return {ErrorKind::BadReply, "the meter's reply has a wrong checksum"};
    case LinkFailure::PortError:
      return {ErrorKind::PortError, "the port failed to read or write"};
    case LinkFailure::PortGone:
    case LinkFailure::LinkLost:
      return {ErrorKind::LinkLost, "the meter stopped answering and the link closed"};
  }
  return {ErrorKind::PortError, "unknown failure"};
}

}  // namespace

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NoLink:
      return "no_link";
    case ErrorKind::NoMeter:
      return "no_meter";
    case ErrorKind::NoDevice:
      return "no_device";
    case ErrorKind::AccessDenied:
      return "access_denied";
    case ErrorKind::CannotOpen:
      return "cannot_open";
    case ErrorKind::Busy:
      return "busy";
    case ErrorKind::NotADevice:
      return "not_a_device";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::BadReply:
      return "bad_reply";
    case ErrorKind::PortError:
      return "port_error";
    case ErrorKind::OutOfRange:
      return "out_of_range";
    case ErrorKind::NotSupported:
      return "not_supported";
    case ErrorKind::NoResult:
      return "no_result";
    case ErrorKind::LinkLost:
      return "link_lost";
  }
  return "unknown";
}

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
  return "unknown";
}

// The described meter object, with the protected link operations this layer needs.
class Link : public tavo::netMeter {
 public:
  bool found = false;  // found and not unlinked since: a closed link now means a lost one
  std::string where;
  int port = -1;

  Error error(std::string_view what, LinkFailure f) const {
    const auto [kind, words] = describe(f, found);
    return {kind, std::string(what) + ": " + words};
  }

  // Runs one described operation; its value, or the error of the exchange that failed in it.
  template <typename F>
  auto call(std::string_view what, F&& f) -> Result<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    Lock lock(theLock());
    if (!LinkState()) return tl::unexpected(error(what, LinkFailure::Closed));
    ClearLastFailure();
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        if (LastFailure() != LinkFailure::None) return tl::unexpected(error(what, LastFailure()));
        return {};
      } else {
        T v = f();
        if (LastFailure() != LinkFailure::None) return tl::unexpected(error(what, LastFailure()));
        return v;
      }
    } catch (const ZU_RPC::CommunicationError& e) {
      return fail(ErrorKind::Refused, std::string(what) + ": " + e.what());
    }
  }

  using zuRPC::ClearLastFailure;
  using zuRPC::FindMeterAt;
  using zuRPC::GetInstrumentType;
  using zuRPC::LastFailure;
};

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    remove_ = std::move(other.remove_);
  }
  return *this;
}

void Subscription::reset() {
  if (!remove_) return;
  auto remove = std::move(remove_);
  remove_ = nullptr;
  try {
    remove();
  } catch (...) {
  }
}

Meter::Meter(std::unique_ptr<Link> link) : link_(std::move(link)) {}
Meter::Meter(Meter&&) noexcept = default;
Meter& Meter::operator=(Meter&& other) noexcept {
  if (this != &other) {
    Lock lock(theLock());
    link_ = std::move(other.link_);
  }
  return *this;
}
Meter::~Meter() {
  if (!link_) return;
  // Under the lock no tick is running, so a tick callback that calls this meter has returned
  // before any of it goes.
  Lock lock(theLock());
  link_.reset();
}

Result<Meter> Meter::find(const Port& where) {
  auto link = std::make_unique<Link>();
  Lock lock(theLock());
  std::string place;
  link->ClearLastFailure();
  switch (where.kind_) {
    case Port::Kind::Any: {
      const auto port = link->FindMeter();
      if (!link->LinkState()) return fail(ErrorKind::NoMeter, "no meter found on USB-HID or the serial ports");
      place = port == proto::kUsbPortNumber
                  ? "USB-HID"
                  : "serial port " + std::to_string(port) + " (" + ZURS232::RS232::DevicePath(port) + ")";
      link->port = port;
      break;
    }
    case Port::Kind::Number:
    case Port::Kind::Path: {
      if (where.kind_ == Port::Kind::Number && (where.number_ < 0 || where.number_ >= ZURS232::kPortCount))
        return fail(ErrorKind::OutOfRange, "serial port " + std::to_string(where.number_) + ": ports are 0 to 15");
      const bool byPath = where.kind_ == Port::Kind::Path;
      if (byPath && where.path_.empty()) return fail(ErrorKind::NoDevice, "no device named");
      const std::string path = byPath ? where.path_ : ZURS232::RS232::DevicePath(where.number_);
      // A port number opens as the port does (its transport, when a host set one); a path opens itself.
      if (!link->FindMeterAt(static_cast<std::uint8_t>(byPath ? 0 : where.number_), byPath ? path : std::string(),
                             proto::kSearchBaud)) {
        const LinkFailure f = link->LastFailure();
        if (f == LinkFailure::CannotOpen || f == LinkFailure::NoDevice || f == LinkFailure::AccessDenied ||
            f == LinkFailure::PortBusy || f == LinkFailure::NotADevice)
          return tl::unexpected(link->error(path, f));
        return fail(ErrorKind::NoMeter, "no meter answered on " + path);
      }
      place =
          where.kind_ == Port::Kind::Path ? path : "serial port " + std::to_string(where.number_) + " (" + path + ")";
      if (where.kind_ == Port::Kind::Number) link->port = where.number_;
      break;
    }
  }
  link->found = true;
  link->where = std::move(place);
  return Meter(std::move(link));
}

bool Meter::linked() { return link_ && link_->LinkState(); }
const std::string& Meter::where() const { return link_->where; }
int Meter::port() const { return link_->port; }

void Meter::unlink() {
  Lock lock(theLock());
  link_->found = false;
  link_->Unlink();
}

// `var` names the variable the result lands in, so it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZUDRV_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) return tl::unexpected(std::move(var).error())
// NOLINTEND(bugprone-macro-parentheses)

Result<Identity> Meter::identity() {
  Lock lock(theLock());
  auto& l = *link_;
  ZUDRV_TRY(type, l.call("instrument type", [&] { return l.GetInstrumentType(); }));
  ZUDRV_TRY(serial, l.call("serial number", [&] { return l.LocalSerialNo(false); }));
  ZUDRV_TRY(firmware, l.call("firmware version", [&] { return l.GetFirmwareVersion(); }));
  return Identity{*type, static_cast<std::uint32_t>(*serial), *firmware, l.SupportReturnLoss(), l.where};
}

Result<Reading<Dbm>> Meter::power() {
  return link_->call("power", [&] { return link_->Power(); }).map([](double v) {
    return Reading<Dbm>{Dbm{v}, Stamp::now()};
  });
}

namespace {
Result<Nm> wavelengthOf(Result<double> v, std::string_view what) {
  if (!v) return tl::unexpected(std::move(v).error());
  if (*v == 0.0) return fail(ErrorKind::NoResult, std::string(what) + ": the meter reports no wavelength");
  return Nm{*v};
}
}  // namespace

Result<Nm> Meter::wavelength() {
  return wavelengthOf(link_->call("wavelength", [&] { return link_->Wavelength(); }), "wavelength");
}

Result<std::vector<Nm>> Meter::wavelengths() {
  Lock lock(theLock());
  auto& l = *link_;
  ZUDRV_TRY(count, l.call("number of wavelengths", [&] { return l.NumberOfWavelengths(); }));
  std::vector<Nm> out;
  for (unsigned id = 1; id <= *count; ++id) {
    ZUDRV_TRY(w, wavelengthOf(l.call("wavelength", [&] { return l.Wavelength(static_cast<std::uint8_t>(id)); }),
                              "wavelength"));
    out.push_back(*w);
  }
  return out;
}

Status Meter::set_wavelength(Nm wavelength) {
  if (!(wavelength.nm >= ZU_RPC::kCodableFromNm && wavelength.nm < ZU_RPC::kCodableBelowNm))
    return fail(ErrorKind::OutOfRange,
                "wavelength " + std::to_string(wavelength.nm) + " nm: the meter takes 600 to 1879 nm");
  return link_->call("set wavelength", [&] { link_->Wavelength(wavelength.nm); });
}

Status Meter::wavelength_up() {
  return link_->call("wavelength up", [&] { link_->WavelengthUp(); });
}
Status Meter::wavelength_down() {
  return link_->call("wavelength down", [&] { link_->WavelengthDown(); });
}

Result<Dbm> Meter::reference() {
  return link_->call("reference", [&] { return link_->Reference(); }).map([](double v) { return Dbm{v}; });
}

Status Meter::set_reference(Dbm reference) {
  if (!(std::fabs(reference.dbm) <= ZU_RPC::kLevelLimit))
    return fail(ErrorKind::OutOfRange,
                "reference " + std::to_string(reference.dbm) + " dBm: the meter takes -99.99 to 99.99 dBm");
  return link_->call("set reference", [&] { link_->Reference(reference.dbm); });
}

Result<bool> Meter::relative_mode() {
  return link_->call("relative mode", [&] { return link_->RelativeMode(); });
}
Status Meter::set_relative_mode(bool on) {
  return link_->call("set relative mode", [&] { link_->RelativeMode(on); });
}
Result<bool> Meter::hold() {
  return link_->call("hold", [&] { return link_->Hold(); });
}
Status Meter::set_hold(bool on) {
  return link_->call("set hold", [&] { link_->Hold(on); });
}

Result<std::optional<double>> Meter::tone() {
  // No tone and no tone detector in return-loss mode both read 0: a tone is never 0.
  return link_->call("tone", [&] { return link_->ToneDetect(); }).map([](double v) {
    return v == 0.0 ? std::nullopt : std::optional<double>(v);
  });
}

Result<bool> Meter::autotest_mode() {
  return link_->call("auto-test mode", [&] { return link_->AutoTestMode(); });
}
Result<bool> Meter::two_way_autotest_mode() {
  return link_->call("two-way auto-test mode", [&] { return link_->AutoTestTwoWayMode(); });
}

Result<std::vector<Nm>> Meter::sources() {
  Lock lock(theLock());
  auto& l = *link_;
  ZUDRV_TRY(count, l.call("number of light sources", [&] { return l.DeviceCount(); }));
  // The device numbering follows the firmware version; an unread version would pick the wrong one.
  ZUDRV_TRY(firmware, l.call("firmware version", [&] { return l.GetFirmwareVersion(); }));
  std::vector<Nm> out;
  for (unsigned d = 0; d < *count; ++d) {
    ZUDRV_TRY(w, wavelengthOf(l.call("light-source wavelength",
                                     [&] { return l.DeviceWavelength(static_cast<std::uint8_t>(d)); }),
                              "light-source wavelength"));
    out.push_back(*w);
  }
  return out;
}

Result<std::optional<std::uint8_t>> Meter::current_source() {
  return link_->call("light source in use", [&] { return link_->CurrentDevice(); }).map([](std::uint8_t d) {
    return d == 0 ? std::nullopt : std::optional<std::uint8_t>(d);
  });
}

Status Meter::set_source(std::uint8_t device) {
  Lock lock(theLock());
  ZUDRV_TRY(count, link_->call("number of light sources", [&] { return link_->DeviceCount(); }));
  if (device < 1 || device > *count)
    return fail(ErrorKind::OutOfRange,
                "light source " + std::to_string(device) + ": the meter has " + std::to_string(*count));
  return link_->call("set light source", [&] { link_->CurrentDevice(device); });
}

Result<bool> Meter::return_loss_supported() {
  return link_->call("return-loss support", [&] { return link_->SupportReturnLoss(); });
}

Result<bool> Meter::return_loss_mode() {
  return link_->call("return-loss mode", [&] { return link_->ReturnLossMode(); });
}

Status Meter::set_return_loss_mode(bool on) {
  Lock lock(theLock());
  ZUDRV_TRY(supported, return_loss_supported());
  if (on && !*supported)
    return fail(ErrorKind::NotSupported, "return-loss mode: this meter has no return-loss function");
  return link_->call("set return-loss mode", [&] { link_->ReturnLossMode(on); });
}

Result<Reading<Db>> Meter::return_loss() {
  Lock lock(theLock());
  ZUDRV_TRY(supported, return_loss_supported());
  if (!*supported) return fail(ErrorKind::NotSupported, "return loss: this meter has no return-loss function");
  return link_->call("return loss", [&] { return link_->ReturnLoss(); }).map([](double v) {
    return Reading<Db>{Db{v}, Stamp::now()};
  });
}

Result<std::uint32_t> Meter::memory_count() {
  return link_->call("memory map", [&] { return static_cast<std::uint32_t>(link_->MemCount()); });
}

namespace {

// Which quantities a memory type holds, from the layout table the cell decodes with.
bool holds(const mem::CellLayout& layout, mem::Quantity q, bool local) {
  const mem::Field& f = layout.fields[q];
  return f.encoding != mem::Encoding::None && (f.side == mem::Side::Pair || (f.side == mem::Side::Local) == local);
}

MemoryCell valueOf(netMemCell& c, std::uint32_t index, std::string label) {
  MemoryCell out;
  out.index = index;
  out.label = std::move(label);
  const auto name = c.GetTypeString();
  if (!name) return out;  // empty
  const mem::CellLayout* layout = mem::layoutOf(c.GetType());
  if (layout == nullptr) {
    out.state = MemoryCell::State::Unreadable;
    return out;
  }
  out.state = MemoryCell::State::Stored;
  out.type = static_cast<MemoryType>(c.GetType());
  out.type_name = *name;
  if (layout->remoteSerial) out.remote_serial = c.GetRemoteSerialNo();
  if (layout->modulation) out.modulated = c.GetModulation();
  for (std::uint8_t w = 0; w < c.GetCount(); ++w) {
    StoredWavelength s;
    s.wavelength = Nm{c.GetWavelength(w)};
    auto dbm = [&](mem::Quantity q, bool local, double v) {
      return holds(*layout, q, local) ? std::optional<Dbm>(Dbm{v}) : std::nullopt;
    };
    auto db = [&](mem::Quantity q, bool local, double v) {
      return holds(*layout, q, local) ? std::optional<Db>(Db{v}) : std::nullopt;
    };
    s.source_power = dbm(mem::kSourcePower, false, c.GetRemoteSourcePower(w));
    s.power = dbm(mem::kPowerReading, true, c.GetLocalPowerReading(w));
    s.reference = dbm(mem::kReference, true, c.GetLocalReference(w));
    s.return_loss = db(mem::kReturnLoss, true, c.GetLocalReturnLoss(w));
    s.rl_offset = db(mem::kRLOffset, true, c.GetLocalRLOffset(w));
    s.remote_power = dbm(mem::kPowerReading, false, c.GetRemotePowerReading(w));
    s.remote_reference = dbm(mem::kReference, false, c.GetRemoteReference(w));
    s.remote_return_loss = db(mem::kReturnLoss, false, c.GetRemoteReturnLoss(w));
    s.remote_rl_offset = db(mem::kRLOffset, false, c.GetRemoteRLOffset(w));
    out.wavelengths.push_back(s);
  }
  return out;
}

}  // namespace

Result<MemoryCell> Meter::memory_cell(std::uint32_t index) {
  Lock lock(theLock());
  ZUDRV_TRY(count, memory_count());
  if (index >= *count)
    return fail(ErrorKind::OutOfRange,
                "memory cell " + std::to_string(index) + ": the meter has " + std::to_string(*count));
  const auto i = static_cast<double>(index);
  ZUDRV_TRY(cell, link_->call("memory cell " + std::to_string(index), [&] { return link_->MemLoc(i); }));
  const std::string label = link_->MemTranslateToNumber(i);
  if (!*cell) {
    // Read, but of a memory type this library does not know.
    MemoryCell out;
    out.index = index;
    out.label = label;
    out.state = MemoryCell::State::Unreadable;
    return out;
  }
  return valueOf(**cell, index, label);
}

Memory Meter::memory(const Progress& progress) {
  Memory out;
  auto count = memory_count();
  if (!count) {
    out.error = std::move(count).error();
    return out;
  }
  out.count = *count;
  for (std::uint32_t i = 0; i < out.count; ++i) {
    auto cell = memory_cell(i);
    if (!cell) {
      out.error = std::move(cell).error();
      break;
    }
    out.cells.push_back(std::move(*cell));
    if (progress) progress(i + 1, out.count);
  }
  return out;
}

namespace {
// Transfers a fresh record; a failed transfer that no exchange explains found no valid result.
template <typename Record, typename Transfer>
Result<std::shared_ptr<Record>> transferred(Link& l, std::string_view what, Transfer transfer) {
  auto record = std::make_shared<Record>();
  record->Init(&l);
  ZUDRV_TRY(ok, l.call(what, [&] { return transfer(*record); }));
  if (!*ok) return fail(ErrorKind::NoResult, std::string(what) + ": the meter holds no valid result");
  return record;
}

template <typename Record>
double get(Record& r, bool (Record::*getter)(double&)) {
  double v = 0;
  (void)(r.*getter)(v);
  return v;
}
}  // namespace

Result<OneWayResult> Meter::autotest_one_way() {
  using R = ZU_RPC::CAutoTest1WayData;
  ZUDRV_TRY(r, transferred<R>(*link_, "one-way auto test", [](R& rec) { return rec.TransferATData(); }));
  R& a = **r;
  return OneWayResult{Nm{get(a, &R::GetWavelength)}, Dbm{get(a, &R::GetSourcePower)}, Dbm{get(a, &R::GetReference)},
                      Dbm{get(a, &R::GetPowerReading)}, static_cast<std::uint32_t>(get(a, &R::GetRemoteSerialNo))};
}

Result<TwoWayInfo> Meter::autotest_two_way_info(std::int32_t wavelength_number) {
  using R = ZU_RPC::CAutoTest2WayInfo;
  ZUDRV_TRY(r, transferred<R>(*link_, "two-way auto-test information",
                              [&](R& rec) { return rec.TransferATData(wavelength_number); }));
  R& a = **r;
  return TwoWayInfo{wavelength_number,
                    Nm{get(a, &R::GetWavelength)},
                    static_cast<std::uint32_t>(get(a, &R::GetRemoteSerialNo)),
                    Dbm{get(a, &R::GetLocalSourcePower)},
                    Dbm{get(a, &R::GetLocalReference)},
                    Db{get(a, &R::GetLocalReturnLossOffset)},
                    Dbm{get(a, &R::GetRemoteSourcePower)},
                    Dbm{get(a, &R::GetRemoteReference)},
                    Db{get(a, &R::GetRemoteReturnLossOffset)}};
}

Result<TwoWayData> Meter::autotest_two_way_data(std::int32_t wavelength_number, bool wait_for_new) {
  using R = ZU_RPC::CAutoTest2WayData;
  ZUDRV_TRY(r, transferred<R>(*link_, "two-way auto-test data",
                              [&](R& rec) { return rec.TransferATData(wavelength_number, wait_for_new); }));
  R& a = **r;
  return TwoWayData{a.GetWavelengthNumber(), Dbm{get(a, &R::GetLocalPowerReading)},
                    Dbm{get(a, &R::GetRemotePowerReading)}, Db{get(a, &R::GetLocalReturnLossReading)},
                    Db{get(a, &R::GetRemoteReturnLossReading)}};
}

Status Meter::start_ticks(std::chrono::milliseconds interval) {
  if (interval.count() < 1) return fail(ErrorKind::OutOfRange, "tick interval: at least 1 ms");
  Lock lock(theLock());
  if (!link_->LinkState()) return tl::unexpected(link_->error("ticks", LinkFailure::Closed));
  link_->TimerInterval(static_cast<double>(interval.count()));
  link_->TimerOn(true);
  return {};
}

void Meter::stop_ticks() { link_->TimerOn(false); }

Subscription Meter::on_tick(std::function<void(const Tick&)> callback) {
  Lock lock(theLock());
  auto events = tavo::netMeter::pEvents;
  tavo::EventHandler h = [cb = std::move(callback)](double seq) {
    cb(Tick{static_cast<std::int64_t>(seq), Stamp::now()});
  };
  events->add_DataReadyEvent(h);
  return Subscription([events, h] {
    Lock lock(theLock());
    events->remove_DataReadyEvent(h);
  });
}

Subscription Meter::on_lost(std::function<void()> callback) {
  Lock lock(theLock());
  auto events = tavo::netMeter::pEvents;
  tavo::EventHandler h = [cb = std::move(callback)](double) { cb(); };
  events->add_DisconnectEvent(h);
  return Subscription([events, h] {
    Lock lock(theLock());
    events->remove_DisconnectEvent(h);
  });
}

// ---- Watch ---------------------------------------------------------------------------------

Watch::Watch(Meter& meter, std::chrono::milliseconds interval, std::uint32_t count) : meter_(meter), count_(count) {
  // A loss found by a tick's own reading ends the watch only after that tick's row is in.
  auto end = [this](std::optional<Error> why) {
    std::lock_guard lock(m_);
    if (!ended_ && why && !error_) error_ = std::move(why);
    if (inTick_) {
      lostInTick_ = true;
      return;
    }
    ended_ = true;
    cv_.notify_all();
  };
  tick_ = meter_.on_tick([this](const Tick& t) {
    {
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
    for (const Error* e : {row.power ? nullptr : &row.power.error(), row.wavelength ? nullptr : &row.wavelength.error(),
                           row.reference ? nullptr : &row.reference.error()})
      if (e && e->kind() == ErrorKind::LinkLost && !lost) lost = *e;
    std::lock_guard lock(m_);
    rows_.push_back(std::move(row));
    ++taken_;
    inTick_ = false;
    if (lost && !error_) error_ = lost;
    if ((count_ > 0 && taken_ >= count_) || lost || lostInTick_) ended_ = true;
    cv_.notify_all();
  });
  lost_ = meter_.on_lost(
      [end] { end(Error(ErrorKind::LinkLost, "watch: the meter stopped answering and the link closed")); });
  if (auto started = meter_.start_ticks(interval); !started) end(started.error());
}

Watch::~Watch() { stop(); }

void Watch::stop() {
  meter_.stop_ticks();
  tick_.reset();
  lost_.reset();
}

std::optional<Watch::Row> Watch::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, wait, [&] { return !rows_.empty() || ended_; });
  if (rows_.empty()) return std::nullopt;
  Row r = std::move(rows_.front());
  rows_.pop_front();
  return r;
}

bool Watch::ended() {
  std::lock_guard lock(m_);
  return ended_ && rows_.empty();
}

std::optional<Error> Watch::error() {
  std::lock_guard lock(m_);
  return error_;
}

}  // namespace zudrv
