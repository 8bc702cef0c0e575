#pragma once
// zudrv::Meter: one meter, with results instead of failure values. It owns its link core (the same
// one tavo::netMeter is the described face of): its port, its lock, its ticks, its link-lost notice
// and its tick counter. Nothing of it is process-wide, so any number of meters work side by side
// in one process, and a tavo::netMeter beside them changes none of them.
//
// Threading, per meter: every call takes this meter's lock for its whole run, so calls from any
// number of threads are serialised, in the order they came, and a tick waits only for the call
// under way; calls on another meter never wait for it. Tick and link-lost callbacks run on this meter's timer thread
// (or, for a loss, on the thread whose call found it) while its lock is held; they may call the meter again, but must
// not wait for another thread that is calling the same meter. Destroying a Subscription waits for a running callback of
// it to return (unless it is destroyed inside that callback).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZUDrvNet/api/Result.h"
#include "ZUDrvNet/api/Values.h"
#include "ZUDrvNet/link/CommunicationError.h"

namespace zudrv {

// Where the library's trace lines go: nowhere until a host sets a sink; an empty one stops them.
using TraceSink = std::function<void(const std::string& message, const std::string& category)>;
void set_trace(TraceSink sink);

// The baud rate a search opens serial ports at, and the port number that stands for the USB-HID
// device: for a host that checks or names a device as the search does.
extern const std::int32_t kSearchBaud;
extern const std::int16_t kUsbPortNumber;

// Nothing here throws it (every failure is a Result); the described classes beside it do.
using CommunicationError = ZU_RPC::CommunicationError;

// Where find() looks.
class Port {
 public:
  // USB-HID (when ids are set with ZURS232::HID::SetDeviceIds), then serial ports 1 to 15 and 0.
  static Port any() { return {Kind::Any, -1, {}}; }
  // One serial device only.
  static Port serial(std::string path) { return {Kind::Path, -1, std::move(path)}; }
  // One serial port number only (see ZURS232::RS232::SetDevicePath).
  static Port number(int port) { return {Kind::Number, port, {}}; }

 private:
  friend class Meter;
  enum class Kind : std::uint8_t { Any, Path, Number };
  Port(Kind k, int n, std::string p) : kind_(k), number_(n), path_(std::move(p)) {}
  Kind kind_;
  int number_;
  std::string path_;
};

// A callback registration; the callback runs until this is destroyed or reset.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();
  explicit operator bool() const { return static_cast<bool>(remove_); }

 private:
  friend class Meter;
  explicit Subscription(std::function<void()> remove) : remove_(std::move(remove)) {}
  std::function<void()> remove_;
};

class Meter {
 public:
  using Progress = std::function<void(std::uint32_t done, std::uint32_t total)>;

  // Port::any() probes the serial ports side by side (after USB-HID) and answers with the first
  // meter in the order USB-HID, serial ports 1 to 15, 0; a silent port costs its time once.
  static Result<Meter> find(const Port& where = Port::any());
  // Every meter that answers, on USB-HID and every serial port, in that order.
  static std::vector<Meter> find_all();

  // A meter moved from may only be assigned to or destroyed. A meter is not destroyed inside one of
  // its own callbacks.
  Meter(Meter&&) noexcept;
  Meter& operator=(Meter&&) noexcept;
  ~Meter();  // unlinks, after any tick callback under way has returned

  [[nodiscard]] bool linked();
  // Where it was found: "serial port 1 (/dev/ttyUSB0)", "USB-HID", or the device path; and the
  // port number the described search gives (100 for USB-HID, -1 for a device found by path).
  [[nodiscard]] const std::string& where() const;
  [[nodiscard]] int port() const;
  void unlink();
  Result<Identity> identity();

  // Power meter.
  Result<Reading<Dbm>> power();
  Result<Nm> wavelength();
  Result<std::vector<Nm>> wavelengths();  // those the meter measures at
  Status set_wavelength(Nm wavelength);
  Status wavelength_up();
  Status wavelength_down();
  Result<Dbm> reference();
  Status set_reference(Dbm reference);
  Result<bool> relative_mode();
  Status set_relative_mode(bool on);
  Result<bool> hold();
  Status set_hold(bool on);
  Result<std::optional<double>> tone();  // the detected tone; empty when none is detected
  Result<bool> autotest_mode();
  Result<bool> two_way_autotest_mode();

  // Light sources and return loss.
  Result<std::vector<Nm>> sources();                     // device 1 first
  Result<std::optional<std::uint8_t>> current_source();  // empty when none is on
  Status set_source(std::uint8_t device);                // 1 to the number of devices
  Result<bool> return_loss_supported();
  Result<bool> return_loss_mode();
  Status set_return_loss_mode(bool on);
  Result<Reading<Db>> return_loss();

  // Stored results: cells become values, read once; `progress` is called after each cell.
  Result<std::uint32_t> memory_count();
  Result<MemoryCell> memory_cell(std::uint32_t index);
  // A cell that fails on its own is a Failed row and the listing goes on; a lost link ends it.
  Memory memory(const Progress& progress = {});

  // Auto-test results; NoResult when the meter holds none.
  Result<OneWayResult> autotest_one_way();
  Result<TwoWayInfo> autotest_two_way_info(std::int32_t wavelength_number);
  // With wait_for_new, waits (up to about 12 s) for a reading newer than the one the meter holds
  // when the call begins; Timeout when none comes.
  Result<TwoWayData> autotest_two_way_data(std::int32_t wavelength_number, bool wait_for_new = false);

  // Polling ticks, on the library's timer; `interval` from 1 ms.
  Status start_ticks(std::chrono::milliseconds interval);
  void stop_ticks();
  [[nodiscard]] Subscription on_tick(std::function<void(const Tick&)> callback);
  [[nodiscard]] Subscription on_lost(std::function<void()> callback);

 private:
  struct Impl;
  explicit Meter(std::shared_ptr<Impl> impl);
  static std::vector<std::shared_ptr<Impl>> searchSerial(bool firstOnly, std::optional<Error>* refused);
  std::shared_ptr<Impl> impl_;
};

// Power readings on the meter's ticks, one row per tick: its time and the three values, each a
// result of its own, so a failed reading keeps its row. Ends after `count` rows (0: never) or once
// the link is lost.
class Watch {
 public:
  struct Row {
    std::int64_t sequence = 0;
    Stamp taken;
    Result<Reading<Dbm>> power = fail(ErrorKind::NoLink, "not read");
    Result<Nm> wavelength = fail(ErrorKind::NoLink, "not read");
    Result<Dbm> reference = fail(ErrorKind::NoLink, "not read");
  };

  // `meter` must outlive the watch. `on_row`, if given, is called after each row is queued and once
  // when the watch ends, outside the watch's lock, on the thread that did it (the meter's timer
  // thread, mostly): one waiter can so serve several watches, fetching with next(0ms). It must not
  // destroy the watch, and is called no more once stop() has returned.
  Watch(Meter& meter, std::chrono::milliseconds interval, std::uint32_t count = 0, std::function<void()> on_row = {});
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The next row, waiting at most `wait`; empty on time-out and once the watch has ended.
  std::optional<Row> next(std::chrono::milliseconds wait);
  // No row will come any more: `count` rows were taken, or the link was lost.
  [[nodiscard]] bool ended();
  // Why it ended early: the error of the failed start or the lost link.
  [[nodiscard]] std::optional<Error> error();
  // Stops the ticks; rows already taken can still be fetched.
  void stop();

 private:
  Meter& meter_;
  std::uint32_t count_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Row> rows_;
  std::uint32_t taken_ = 0;
  bool ended_ = false;
  bool inTick_ = false;
  bool lostInTick_ = false;
  std::optional<Error> error_;
  std::function<void()> onRow_;
  Subscription tick_;
  Subscription lost_;
};

}  // namespace zudrv
