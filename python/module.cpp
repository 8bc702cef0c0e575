// _zudrvnet: the zudrv layer for Python. Every call that may wait on the wire releases the GIL;
// callbacks from the library's timer thread take it again. The Python side (zudrvnet/) turns the
// plain dicts made here into records and the error kinds into exceptions.

#include <ZUDrvNet/Meter.h>
#include <pybind11/chrono.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
// After pybind11's Python.h, as the C API wants it.
#include <datetime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zusim/Meter.h"
#include "zusim/PtyServer.h"

namespace py = pybind11;

namespace {

// Runs `f` with the GIL given up. The guard takes the GIL back when it leaves scope, on a normal
// return and when `f` throws alike, so the caller has it again before it looks at the result. `f`
// must not touch a Python object; it works on C++ values alone and its result is converted
// afterwards.
template <typename F>
auto released(F&& f) {
  py::gil_scoped_release release;
  return std::forward<F>(f)();
}

// Raises the exception class zudrvnet.errors maps the kind to.
[[noreturn]] void raise(const zudrv::Error& e) {
  // Needs the GIL, since it imports a module and calls into it. That is why the bindings check
  // results outside the scope that released the GIL. If the import or `class_for` itself fails,
  // that Python error propagates instead of the one meant here.
  const py::object cls =
      py::module_::import("zudrvnet.errors").attr("class_for")(std::string(zudrv::to_string(e.kind())));
  PyErr_SetString(cls.ptr(), e.message().c_str());
  // error_already_set picks up the error pending in the interpreter, so PyErr_SetString has to
  // come first.
  throw py::error_already_set();
}

// Unwraps a result or raises its error as a Python exception. Call it with the GIL held: in
// `value(withMeter(...))` the argument is finished, and the GIL taken back, before this body runs.
template <typename T>
T value(zudrv::Result<T> r) {
  if (!r) raise(r.error());
  // Moves the content out of the by-value parameter, so a type that is moved rather than copied,
  // such as the meter found by `find`, can pass through. The caller gets an object of its own, not
  // a reference into the result.
  return *std::move(r);
}
// The overload for calls that yield no value: success returns nothing, which Python sees as None,
// and failure raises as above.
void value(const zudrv::Status& s) {
  if (!s) raise(s.error());
}

// Maps an empty optional to None and otherwise casts what `get` picks from the content. `get` runs
// only when there is a value, so it may read its argument without a check. Needs the GIL, as it
// makes Python objects.
py::object opt(const auto& v, auto get) { return v ? py::cast(get(*v)) : py::none(); }

// Converts to fractional seconds since the steady clock's epoch, so 1500 ms after it gives 1.5.
// That epoch is no calendar date: only differences between two such values mean anything.
double seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A system-clock time as an aware datetime in UTC, made from its fields: pybind11's own conversion
// goes through the local time (a look at /etc/localtime per call), naive, and an hour off in the
// hour a clock falls back.
py::object utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t).time_since_epoch();
  const auto day = floor<days>(us);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss<microseconds> time{us - day};
  PyObject* o = PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
      static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
      static_cast<int>(time.subseconds().count()), PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

// A zudrvnet.records.Reading, filled as its own __init__ would fill it but without running Python
// code: on a call that waits for the meter, the interpreter comes back to cold caches, and the
// frames of a Python-made record cost more than the rest of the binding. Kept for the process's
// life (and never dropped at exit, when the interpreter may be gone).
py::object reading(double v, const char* unit, const zudrv::Stamp& s) {
  static PyObject* const cls = [] {
    py::object c = py::module_::import("zudrvnet.records").attr("Reading");
    (void)c.attr("__dataclass_fields__");  // made a dataclass, which the records become at first use
    return c.release().ptr();
  }();
  static PyObject* const noArgs = PyTuple_New(0);
  static PyObject* const names[] = {interned("value"), interned("unit"), interned("time"), interned("monotonic")};
  auto obj = py::reinterpret_steal<py::object>(
      PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), noArgs, nullptr));
  if (!obj) throw py::error_already_set();
  const py::object values[] = {py::float_(v), py::reinterpret_steal<py::object>(interned(unit)), utc(s.system),
                               py::float_(seconds(s.steady))};
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (PyObject_GenericSetAttr(obj.ptr(), names[i], values[i].ptr()) < 0) throw py::error_already_set();
  return obj;
}

py::dict cellDict(const zudrv::MemoryCell& c) {
  using State = zudrv::MemoryCell::State;
  py::dict d;
  d["index"] = c.index;
  d["label"] = c.label;
  switch (c.state) {
    case State::Stored:
      d["state"] = "stored";
      break;
    case State::Empty:
      d["state"] = "empty";
      break;
    case State::Unreadable:
      d["state"] = "unreadable";
      break;
    case State::Failed:
      d["state"] = "failed";
      break;
  }
  d["error"] = opt(c.error, [](const zudrv::Error& e) { return std::string(zudrv::to_string(e.kind())); });
  d["error_message"] = opt(c.error, [](const zudrv::Error& e) { return e.message(); });
  d["type"] = opt(c.type, [](auto t) { return std::string(zudrv::to_string(t)); });
  d["type_name"] = c.type_name;
  d["remote_serial"] = opt(c.remote_serial, [](auto v) { return v; });
  d["modulated"] = opt(c.modulated, [](auto v) { return v; });
  py::list waves;
  for (const auto& w : c.wavelengths) {
    py::dict o;
    auto lvl = [](const auto& v) { return opt(v, [](const auto& x) { return x.dbm; }); };
    auto db = [](const auto& v) { return opt(v, [](const auto& x) { return x.db; }); };
    o["wavelength_nm"] = opt(w.wavelength, [](const auto& x) { return x.nm; });
    o["source_dbm"] = lvl(w.source_power);
    o["power_dbm"] = lvl(w.power);
    o["reference_dbm"] = lvl(w.reference);
    o["return_loss_db"] = db(w.return_loss);
    o["rl_offset_db"] = db(w.rl_offset);
    o["remote_power_dbm"] = lvl(w.remote_power);
    o["remote_reference_dbm"] = lvl(w.remote_reference);
    o["remote_return_loss_db"] = db(w.remote_return_loss);
    o["remote_rl_offset_db"] = db(w.remote_rl_offset);
    waves.append(o);
  }
  d["wavelengths"] = waves;
  return d;
}

// Set once the interpreter begins to exit: from then on the library's threads call no Python and
// drop no Python object, since a thread that waits for the GIL of an exiting interpreter is ended
// in the middle of the library.
std::atomic<bool> g_exiting{false};

// A Python callable kept by the library's threads: dropped only with the GIL held.
std::shared_ptr<py::function> keep(py::function f) {
  // The deleter does the work here: the last owner may be a library thread without the GIL, and
  // destroying a py::function lowers a Python reference count. Copies of the shared_ptr may be
  // made on any thread without the GIL, because they change the C++ count only.
  return {new py::function(std::move(f)), [](py::function* p) {
            if (g_exiting) return;  // left to the process's end
            py::gil_scoped_acquire gil;
            delete p;
          }};
}

// Calls `f` from a library thread; an error in it is printed the way Python prints an error it
// cannot raise anywhere.
template <typename... A>
void callBack(const py::function& f, A&&... args) {
  // Tested before the GIL is asked for, since asking for it is the very step that must not happen
  // during exit.
  if (g_exiting) return;
  // Must precede the call, because converting the arguments already creates Python objects. It
  // stays in force through the catch block, where reporting the error needs the GIL too. A thread
  // that already holds the GIL may also come through here.
  py::gil_scoped_acquire gil;
  try {
    // The callable's return value is dropped, so a callback cannot steer the library by what it
    // returns.
    f(std::forward<A>(args)...);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("zudrvnet callback");
  }
}

// Holders whose destruction (unlink, unsubscribe) waits for mut1 without the GIL: a tick holding
// mut1 may be waiting for the GIL.
struct PyMeter {
  // Shared with the calls under way: a call holds the meter while it waits without the GIL, so
  // closing it from another thread (or at exit) cannot pull it away under the call.
  std::shared_ptr<zudrv::Meter> m;
  explicit PyMeter(zudrv::Meter meter) : m(std::make_shared<zudrv::Meter>(std::move(meter))) {}
  // Garbage collection takes the same path as an explicit close, so a meter that was never closed
  // is unlinked here, with the GIL released for the wait.
  ~PyMeter() { close(); }
  void close() {
    auto doomed = std::move(m);  // with the GIL held: every later call sees the meter closed
    // The move left `m` null, so a second close(), or the destructor after a close(), ends here.
    if (!doomed) return;
    py::gil_scoped_release release;
    // Waits for a tick under way (which may hold the meter too) and stops the timer, so that no
    // callback runs after close returns.
    doomed->unlink();
    // `doomed` was declared before the release guard and would otherwise be destroyed after the
    // GIL is back. Dropping it here keeps a final destruction outside the GIL. If a call under way
    // or a watch still shares the meter, this gives up one reference and the last holder destroys
    // the object.
    doomed.reset();
  }
  // Gives a shared reference, or raises NoLink once the meter is closed. Call it with the GIL
  // held: the GIL is what orders the read of `m` against the move in close().
  std::shared_ptr<zudrv::Meter> hold() {
    if (!m) raise(zudrv::Error(zudrv::ErrorKind::NoLink, "the meter was closed"));
    return m;
  }
  // The temporary from hold() ends with this call, so the reference is good only as long as `m`
  // keeps the meter. Use it without releasing the GIL in between; for anything that waits, use
  // withMeter.
  zudrv::Meter& get() { return *hold(); }
};

// Runs `f` on the meter without the GIL, holding the meter for the call's whole run.
template <typename F>
auto withMeter(PyMeter& p, F&& f) {
  // Taken before the release, as hold() may raise and reads a member the GIL guards. From here on
  // a close() on another thread can empty `p.m` without destroying the meter that `f` is using.
  const std::shared_ptr<zudrv::Meter> m = p.hold();
  py::gil_scoped_release release;
  // `f` gets a plain reference that must not outlive the call. Its result is returned unopened, so
  // that `value` can raise from it once the GIL is back.
  return std::forward<F>(f)(*m);
}

// The destructor goes through reset() so that the unsubscribe happens while the GIL is released.
// Left to the member's own destructor it would run with the GIL held and could wait for a tick
// that is itself waiting for the GIL.
struct PySubscription {
  zudrv::Subscription s;
  ~PySubscription() { reset(); }
  void reset() {
    py::gil_scoped_release release;
    s.reset();
  }
};

// Ties a watch to a shared reference on its meter. The destructor drops the watch first because it
// was built on `*meter`, and does both by hand so that neither runs with the GIL held.
struct PyWatch {
  std::shared_ptr<zudrv::Meter> meter;  // outlives the watch
  std::unique_ptr<zudrv::Watch> w;
  ~PyWatch() {
    py::gil_scoped_release release;
    w.reset();
    meter.reset();
  }
  void stop() {
    py::gil_scoped_release release;
    if (w) w->stop();
  }
};

// The system would open a path cut short at its NUL: another device than the one named.
void refuseNul(const std::string& device) {
  // A string from Python keeps an embedded NUL: "/dev/ttyS0\0x" arrives here with all 12
  // characters, while a C string would end after the first 10. Run this before the GIL is
  // released, as it may raise.
  if (device.find('\0') != std::string::npos)
    raise(zudrv::Error(zudrv::ErrorKind::NoDevice, "refused a device path with a NUL byte: it names no device"));
}

// The meter outlives its server: close() drops only `server`, after which `device` reads as an
// empty string, while `unplug` still has a meter to act on.
struct PySim {
  std::shared_ptr<zusim::Meter> meter = std::make_shared<zusim::Meter>();
  std::unique_ptr<zusim::PtyServer> server;
};

}  // namespace

PYBIND11_MODULE(_zudrvnet, mod) {
  mod.doc() = "ZUDrvNet's result-typed meter layer (use the zudrvnet package)";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  py::module_::import("atexit").attr("register")(py::cpp_function([] { g_exiting = true; }));

  // For the tests: the datetime handed over for a system-clock time, in nanoseconds since the epoch.
  mod.def("_utc_of", [](std::int64_t ns) {
    return utc(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns))));
  });

  py::class_<PySubscription>(mod, "Subscription",
                             "A callback registration: the callback runs until this is cancelled or dropped.")
      .def("cancel", &PySubscription::reset,
           "Ends the callback; waits for a run of it under way (unless called from inside it).");

  py::class_<PyMeter>(mod, "Meter")
      .def_static("find",
                  [] {
                    auto found = released([] { return zudrv::Meter::find(); });
                    // Python sets no USB-HID ids, so the search went to the serial ports only.
                    if (!found && found.error().kind() == zudrv::ErrorKind::NoMeter)
                      raise(zudrv::Error(zudrv::ErrorKind::NoMeter,
                                         "no meter found on the serial ports 1 to 15 and 0 (USB-HID not searched: "
                                         "no USB ids are set)"));
                    return std::make_unique<PyMeter>(value(std::move(found)));
                  })
      .def_static("open",
                  [](const std::string& device) {
                    refuseNul(device);
                    return std::make_unique<PyMeter>(
                        value(released([&] { return zudrv::Meter::find(zudrv::Port::serial(device)); })));
                  })
      .def_static("open_port",
                  [](int port) {
                    return std::make_unique<PyMeter>(
                        value(released([&] { return zudrv::Meter::find(zudrv::Port::number(port)); })));
                  })
      .def("close", &PyMeter::close)
      .def("linked", [](PyMeter& p) { return p.m && withMeter(p, [](zudrv::Meter& m) { return m.linked(); }); })
      .def("where", [](PyMeter& p) { return p.get().where(); })
      .def("identity",
           [](PyMeter& p) {
             const auto id = value(withMeter(p, [&](zudrv::Meter& m) { return m.identity(); }));
             py::dict d;
             d["instrument_type"] = id.instrument_type;
             d["serial_number"] = id.serial_number;
             d["firmware_version"] = id.firmware_version;
             d["return_loss_supported"] = id.return_loss_supported;
             d["where"] = id.where;
             return d;
           })
      .def("power",
           [](PyMeter& p) {
             const auto r = value(withMeter(p, [&](zudrv::Meter& m) { return m.power(); }));
             return reading(r.value.dbm, "dBm", r.taken);
           })
      .def("return_loss",
           [](PyMeter& p) {
             const auto r = value(withMeter(p, [&](zudrv::Meter& m) { return m.return_loss(); }));
             return reading(r.value.db, "dB", r.taken);
           })
      .def("wavelength",
           [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.wavelength(); })).nm; })
      .def("wavelengths",
           [](PyMeter& p) {
             std::vector<double> out;
             for (const auto& w : value(withMeter(p, [&](zudrv::Meter& m) { return m.wavelengths(); })))
               out.push_back(w.nm);
             return out;
           })
      .def("set_wavelength",
           [](PyMeter& p, double nm) {
             value(withMeter(p, [&](zudrv::Meter& m) { return m.set_wavelength(zudrv::Nm{nm}); }));
           })
      .def("wavelength_up", [](PyMeter& p) { value(withMeter(p, [&](zudrv::Meter& m) { return m.wavelength_up(); })); })
      .def("wavelength_down",
           [](PyMeter& p) { value(withMeter(p, [&](zudrv::Meter& m) { return m.wavelength_down(); })); })
      .def("reference",
           [](PyMeter& p) {
             const auto r = value(withMeter(p, [&](zudrv::Meter& m) { return m.reference(); }));
             return reading(r.dbm, "dBm", zudrv::Stamp::now());
           })
      .def("set_reference",
           [](PyMeter& p, double dbm) {
             value(withMeter(p, [&](zudrv::Meter& m) { return m.set_reference(zudrv::Dbm{dbm}); }));
           })
      .def("relative_mode",
           [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.relative_mode(); })); })
      .def("set_relative_mode",
           [](PyMeter& p, bool on) { value(withMeter(p, [&](zudrv::Meter& m) { return m.set_relative_mode(on); })); })
      .def("hold", [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.hold(); })); })
      .def("set_hold",
           [](PyMeter& p, bool on) { value(withMeter(p, [&](zudrv::Meter& m) { return m.set_hold(on); })); })
      .def("tone", [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.tone(); })); })
      .def("autotest_mode",
           [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.autotest_mode(); })); })
      .def("two_way_autotest_mode",
           [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.two_way_autotest_mode(); })); })
      .def("sources",
           [](PyMeter& p) {
             std::vector<double> out;
             for (const auto& w : value(withMeter(p, [&](zudrv::Meter& m) { return m.sources(); })))
               out.push_back(w.nm);
             return out;
           })
      .def("current_source",
           [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.current_source(); })); })
      .def("set_source",
           [](PyMeter& p, std::uint8_t d) { value(withMeter(p, [&](zudrv::Meter& m) { return m.set_source(d); })); })
      .def("return_loss_supported",
           [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.return_loss_supported(); })); })
      .def("return_loss_mode",
           [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.return_loss_mode(); })); })
      .def(
          "set_return_loss_mode",
          [](PyMeter& p, bool on) { value(withMeter(p, [&](zudrv::Meter& m) { return m.set_return_loss_mode(on); })); })
      .def("memory_count",
           [](PyMeter& p) { return value(withMeter(p, [&](zudrv::Meter& m) { return m.memory_count(); })); })
      .def(
          "memory",
          [](PyMeter& p, std::optional<py::function> progress) {
            std::shared_ptr<py::function> cb = progress ? keep(*progress) : nullptr;
            const auto mem = withMeter(p, [&](zudrv::Meter& m) {
              return m.memory([&](std::uint32_t done, std::uint32_t total) {
                if (cb) callBack(*cb, done, total);
              });
            });
            py::list cells;
            for (const auto& c : mem) cells.append(cellDict(c));
            // Cells read before a failure come with it, as the exception's `cells`.
            return py::make_tuple(cells, opt(mem.count, [](auto v) { return v; }),
                                  mem.error ? py::cast(std::string(zudrv::to_string(mem.error->kind()))) : py::none(),
                                  mem.error ? py::cast(mem.error->message()) : py::none());
          },
          py::arg("progress") = py::none())
      .def("autotest_one_way",
           [](PyMeter& p) {
             const auto r = value(withMeter(p, [&](zudrv::Meter& m) { return m.autotest_one_way(); }));
             py::dict d;
             d["wavelength_nm"] = opt(r.wavelength, [](const auto& x) { return x.nm; });
             d["source_dbm"] = r.source_power.dbm;
             d["reference_dbm"] = r.reference.dbm;
             d["power_dbm"] = r.power.dbm;
             d["remote_serial"] = r.remote_serial;
             return d;
           })
      .def("autotest_two_way_info",
           [](PyMeter& p, std::int32_t n) {
             const auto r = value(withMeter(p, [&](zudrv::Meter& m) { return m.autotest_two_way_info(n); }));
             py::dict d;
             d["wavelength_number"] = r.wavelength_number;
             d["wavelength_nm"] = opt(r.wavelength, [](const auto& x) { return x.nm; });
             d["remote_serial"] = r.remote_serial;
             d["local_source_dbm"] = r.local_source_power.dbm;
             d["local_reference_dbm"] = r.local_reference.dbm;
             d["local_rl_offset_db"] = r.local_rl_offset.db;
             d["remote_source_dbm"] = r.remote_source_power.dbm;
             d["remote_reference_dbm"] = r.remote_reference.dbm;
             d["remote_rl_offset_db"] = r.remote_rl_offset.db;
             return d;
           })
      .def(
          "autotest_two_way_data",
          [](PyMeter& p, std::int32_t n, bool waitForNew) {
            const auto r = value(withMeter(p, [&](zudrv::Meter& m) { return m.autotest_two_way_data(n, waitForNew); }));
            py::dict d;
            d["wavelength_number"] = r.wavelength_number;
            d["local_power_dbm"] = r.local_power.dbm;
            d["remote_power_dbm"] = r.remote_power.dbm;
            d["local_return_loss_db"] = opt(r.local_return_loss, [](const auto& x) { return x.db; });
            d["remote_return_loss_db"] = r.remote_return_loss.db;
            return d;
          },
          py::arg("wavelength_number"), py::arg("wait_for_new") = false)
      .def("start_ticks",
           [](PyMeter& p, std::chrono::milliseconds interval) {
             value(withMeter(p, [&](zudrv::Meter& m) { return m.start_ticks(interval); }));
           })
      .def("stop_ticks", [](PyMeter& p) { withMeter(p, [&](zudrv::Meter& m) { m.stop_ticks(); }); })
      .def("on_tick",
           [](PyMeter& p, py::function f) {
             auto cb = keep(std::move(f));
             auto sub = std::make_unique<PySubscription>();
             sub->s = p.get().on_tick([cb](const zudrv::Tick& t) {
               if (g_exiting) return;
               py::gil_scoped_acquire gil;
               callBack(*cb, t.sequence, utc(t.taken.system));
             });
             return sub;
           })
      .def("on_lost", [](PyMeter& p, py::function f) {
        auto cb = keep(std::move(f));
        auto sub = std::make_unique<PySubscription>();
        sub->s = p.get().on_lost([cb] { callBack(*cb); });
        return sub;
      });

  // The tool's running statistics (zumeter log): in linear power, shown in the unit asked for.
  py::class_<zudrv::PowerStatistics>(mod, "Statistics")
      .def(py::init<>())
      .def("add", [](zudrv::PowerStatistics& s, double seconds, double dbm) { s.add(seconds, zudrv::Dbm{dbm}); })
      .def("add_failed", &zudrv::PowerStatistics::add_failed)
      .def("summary", [](const zudrv::PowerStatistics& s, const std::string& unit) {
        const auto u = zudrv::power_unit(unit);
        if (!u) raise(zudrv::Error(zudrv::ErrorKind::OutOfRange, "unit '" + unit + "': dBm, mW or uW"));
        const auto r = s.summary(*u);
        const auto v = [](const std::optional<double>& x) { return x ? py::cast(*x) : py::none(); };
        py::dict d;
        d["count"] = r.count;
        d["failed"] = r.failed;
        d["last"] = v(r.last);
        d["min"] = v(r.min);
        d["mean"] = v(r.mean);
        d["max"] = v(r.max);
        d["stddev"] = v(r.stddev);
        d["peak_to_peak"] = v(r.peak_to_peak);
        d["drift_per_hour"] = v(r.drift_per_hour);
        d["unit"] = std::string(zudrv::to_string(*u));
        return d;
      });

  py::class_<PyWatch>(mod, "Watch")
      .def(py::init([](PyMeter& p, std::chrono::milliseconds interval, std::uint32_t count) {
             auto w = std::make_unique<PyWatch>();
             w->meter = p.hold();
             w->w = released([&] { return std::make_unique<zudrv::Watch>(*w->meter, interval, count); });
             return w;
           }),
           py::keep_alive<1, 2>())
      .def("next",
           [](PyWatch& w, std::chrono::milliseconds wait) -> py::object {
             const auto row = released([&] { return w.w->next(wait); });
             if (!row) return py::none();
             py::dict d;
             d["seq"] = row->sequence;
             d["time"] = utc(row->taken.system);
             d["monotonic"] = seconds(row->taken.steady);
             d["power_dbm"] = row->power ? py::cast(row->power->value.dbm) : py::none();
             d["wavelength_nm"] = row->wavelength ? py::cast(row->wavelength->nm) : py::none();
             d["reference_dbm"] = row->reference ? py::cast(row->reference->dbm) : py::none();
             py::dict errors;
             if (!row->power) errors["power_dbm"] = std::string(zudrv::to_string(row->power.error().kind()));
             if (!row->wavelength)
               errors["wavelength_nm"] = std::string(zudrv::to_string(row->wavelength.error().kind()));
             if (!row->reference)
               errors["reference_dbm"] = std::string(zudrv::to_string(row->reference.error().kind()));
             d["errors"] = errors;
             return std::move(d);
           })
      .def("ended", [](PyWatch& w) { return released([&] { return w.w->ended(); }); })
      .def("raise_error",
           [](PyWatch& w) {
             if (const auto e = released([&] { return w.w->error(); })) raise(*e);
           })
      .def("stop", &PyWatch::stop);

  py::class_<PySim>(mod, "Simulator")
      .def(py::init([](bool paced) {
        auto s = std::make_unique<PySim>();
        if (paced) s->meter->setByteTime(zusim::Meter::kByteTime9600);
        s->server = std::make_unique<zusim::PtyServer>(s->meter);
        return s;
      }))
      .def_property_readonly("device", [](PySim& s) { return s.server ? s.server->devicePath() : std::string(); })
      .def(
          "unplug", [](PySim& s, bool gone) { s.meter->unplug(gone); }, py::arg("gone") = true)
      .def("close", [](PySim& s) {
        py::gil_scoped_release release;
        s.server.reset();
      });
}
