"""zudrvnet against the simulator on a pseudo-terminal."""

import csv
import inspect
import json
import math
import os
import pathlib
import pickle
import subprocess
import sys
import threading
import typing
from datetime import datetime, timezone

import pytest

import zudrvnet


@pytest.fixture
def sim():
    with zudrvnet.simulate() as s:
        yield s


@pytest.fixture
def meter(sim):
    with zudrvnet.Meter.open(sim.device) as m:
        yield m


def test_the_readme_example(sim):
    with zudrvnet.Meter.open(sim.device) as m:
        ident, p = m.identity(), m.power()
        assert ident.serial_number == 4660
        assert ident.firmware_version == "5.17" and ident.firmware_number == 517  # as zumeter shows it
        assert p.unit == "dBm" and float(p) == pytest.approx(-12.34)
        assert p.time.tzinfo == timezone.utc
        cells = m.memory()
        assert len(cells) == 100
        assert cells[0].to_dict()["wavelengths"][0]["power_dbm"] == pytest.approx(-12.34)
        assert cells[0].type == "meter" and cells[50].state == "empty"


def test_live_values_and_settings(meter):
    assert meter.wavelength() == 1310
    assert meter.wavelengths() == [1310, 1550, 850, 1300]
    assert meter.sources() == [1310, 1550]
    assert meter.return_loss().unit == "dB"
    meter.set_reference(-7.25)
    ref = meter.reference()
    assert ref.unit == "dBm" and ref.value == pytest.approx(-7.25) and ref.time.tzinfo == timezone.utc
    with pytest.raises(zudrvnet.OutOfRange):
        meter.set_wavelength(2000)
    assert isinstance(meter.autotest_one_way().to_dict()["remote_serial"], int)


def test_errors_are_a_small_hierarchy(sim):
    with pytest.raises(zudrvnet.NoDevice) as missing:
        zudrvnet.Meter.open("/nonexistent/ttyUSB9")
    assert isinstance(missing.value, zudrvnet.OpenError) and isinstance(missing.value, FileNotFoundError)
    with pytest.raises(zudrvnet.NotADevice):
        zudrvnet.Meter.open("/dev/null")
    with zudrvnet.Meter.open(sim.device) as m:
        with pytest.raises(zudrvnet.Busy):
            zudrvnet.Meter.open(sim.device)


def test_the_gil_is_free_while_the_library_waits_and_a_lost_link_stays_lost(sim):
    # A thread that needs the GIL keeps running while a read waits out the meter's silence.
    with zudrvnet.Meter.open(sim.device) as m:
        lost = []
        sub = m.on_lost(lambda: lost.append(True))
        sim.unplug()
        counted = []
        stop = threading.Event()

        def count():
            while not stop.is_set():
                counted.append(1)
                stop.wait(0.01)

        t = threading.Thread(target=count)
        t.start()
        with pytest.raises(zudrvnet.LinkLost):
            m.power()
        stop.set()
        t.join()
        assert len(counted) > 20
        assert lost == [True]
        sub.cancel()
        with pytest.raises(zudrvnet.LinkLost):
            m.reference()


def test_ticks_take_the_gil_and_a_cancelled_subscription_stops(meter):
    seen = []
    got = threading.Event()

    def on_tick(seq, t):
        seen.append(meter.power().value)  # calls back into the library from the timer thread
        if len(seen) >= 3:
            got.set()

    sub = meter.on_tick(on_tick)
    meter.start_ticks(0.02)
    assert got.wait(10)
    sub.cancel()
    meter.stop_ticks()
    assert seen[0] == pytest.approx(-12.34)


def test_watch_keeps_a_failed_row_and_ends_with_link_lost(sim, meter):
    rows = []
    with pytest.raises(zudrvnet.LinkLost):
        for row in meter.watch(interval=0.05, count=10):
            rows.append(row)
            if len(rows) == 2:
                sim.unplug()
    assert rows[0].power_dbm == pytest.approx(-12.34)
    assert rows[-1].power_dbm is None and rows[-1].errors["power_dbm"] == "link_lost"
    assert rows[-1].time_s > rows[0].time_s


def test_memory_progress_runs_python_on_the_way(meter):
    calls = []
    meter.memory(progress=lambda done, total: calls.append((done, total)))
    assert calls[0] == (1, 100) and calls[-1] == (100, 100)


def test_the_watch_example_records_csv(sim, tmp_path):
    out = tmp_path / "watch.csv"
    example = os.path.join(os.environ.get("ZUDRVNET_EXAMPLES", "examples"), "watch_to_csv.py")
    subprocess.run([sys.executable, example, "--device", sim.device, "--count", "3", "--interval", "0.05", str(out)],
                   check=True, timeout=60)
    rows = list(csv.DictReader(out.open()))
    assert len(rows) == 3
    assert list(rows[0]) == ["seq", "time", "time_s", "power_dbm", "wavelength_nm", "reference_dbm"]
    assert float(rows[0]["power_dbm"]) == pytest.approx(-12.34)


EXIT_WITH_TICKS = """
import time, zudrvnet
sim = zudrvnet.simulate()
m = zudrvnet.Meter.open(sim.device)
seen = []
sub = m.on_tick(lambda seq, t: seen.append(m.power()))
m.start_ticks(0.01)
time.sleep(0.1)
"""


def test_the_interpreter_exits_cleanly_with_ticks_calling_the_meter():
    # Ticks that call back into the meter are stopped before the interpreter goes away.
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", EXIT_WITH_TICKS], timeout=60, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr


@pytest.mark.skipif(not os.environ.get("ZUMETER_SIM"), reason="zumeter-sim is not built")
def test_a_meter_on_a_network_serial_server():
    sim = subprocess.Popen([os.environ["ZUMETER_SIM"], "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    try:
        sim.stdout.readline()  # the pseudo-terminal
        url = sim.stdout.readline().strip().removeprefix("listen: ")
        assert url.startswith("tcp://127.0.0.1:")
        with zudrvnet.Meter.open(url) as m:
            assert m.identity().serial_number == 4660
    finally:
        sim.terminate()
        assert sim.wait() == 0


ROOT = pathlib.Path(__file__).resolve().parents[2]


def _state(m):
    return (m.wavelength(), m.reference().value, m.relative_mode(), m.hold(), m.current_source(),
            m.return_loss_mode())


@pytest.mark.parametrize("setter, value, error", [
    ("set_source", 1.5, TypeError),  # a fraction is no device number
    ("set_source", True, TypeError),
    ("set_source", "1", TypeError),
    ("set_source", 0, zudrvnet.OutOfRange),
    ("set_source", 3, zudrvnet.OutOfRange),  # the simulator has two
    ("set_source", 258, zudrvnet.OutOfRange),  # 2 as a byte
    ("set_source", -1, zudrvnet.OutOfRange),
    ("set_source", 2**64 + 2, zudrvnet.OutOfRange),
    ("set_hold", "off", TypeError),  # a str is no bool, though it is truthy
    ("set_hold", None, TypeError),
    ("set_relative_mode", 1, TypeError),
    ("set_return_loss_mode", "on", TypeError),
    ("set_wavelength", True, TypeError),  # bool is no number
    ("set_wavelength", "1310", TypeError),
    ("set_wavelength", 2000, zudrvnet.OutOfRange),
    ("set_wavelength", math.nan, zudrvnet.OutOfRange),
    ("set_wavelength", 10**400, zudrvnet.OutOfRange),  # beyond a double
    ("set_reference", False, TypeError),
    ("set_reference", 100.0, zudrvnet.OutOfRange),
    ("set_reference", -math.inf, zudrvnet.OutOfRange),
    # As zumeter set refuses them: wavelengths the meter (at 1310) does not measure at, and
    # references it cannot hold exactly.
    ("set_wavelength", 1549, zudrvnet.OutOfRange),
    ("set_wavelength", 1311, zudrvnet.OutOfRange),
    ("set_wavelength", 1549.6, zudrvnet.OutOfRange),
    ("set_wavelength", 1550.0000001, zudrvnet.OutOfRange),
    ("set_reference", -5.555, zudrvnet.OutOfRange),
    ("set_reference", 1e-5, zudrvnet.OutOfRange),
])
def test_setters_refuse_what_the_meter_cannot_take_and_change_nothing(meter, setter, value, error):
    before = _state(meter)
    with pytest.raises(error):
        getattr(meter, setter)(value)
    assert _state(meter) == before


MEETS_A_PATH = """
import zudrvnet
try:
    zudrvnet.Meter("/dev/ttyUSB0")
except TypeError as e:
    print(e)
"""


def test_a_device_given_to_meter_itself_is_refused_naming_meter_open():
    # The pyserial habit: refused at once, and nothing is left to fail at exit.
    r = subprocess.run([sys.executable, "-c", MEETS_A_PATH], timeout=60, capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert "Meter.open" in r.stdout, r.stdout


TIMES_IN_A_ZONE = """
import time
from datetime import datetime, timedelta, timezone
import zudrvnet
from zudrvnet import _zudrvnet
time.tzset()
# 01:30 UTC on 25 October 2026 is 02:30 CET, the second time Berlin's clocks show 02:30 that night.
fall_back = datetime(2026, 10, 25, 1, 30, 0, 250000, tzinfo=timezone.utc)
ns = (fall_back - datetime(1970, 1, 1, tzinfo=timezone.utc)) // timedelta(microseconds=1) * 1000
assert _zudrvnet._utc_of(ns) == fall_back, _zudrvnet._utc_of(ns)
assert _zudrvnet._utc_of(ns).tzinfo is timezone.utc
with zudrvnet.simulate() as sim, zudrvnet.Meter.open(sim.device) as m:
    p = m.power()
    assert p.time.tzinfo is timezone.utc and abs(p.time - datetime.now(timezone.utc)) < timedelta(seconds=5), p.time
print("ok")
"""


@pytest.mark.parametrize("zone", ["Europe/Berlin", "America/New_York"])
def test_reading_times_are_utc_in_a_zone_with_summer_time(zone):
    r = subprocess.run([sys.executable, "-c", TIMES_IN_A_ZONE], timeout=60, capture_output=True, text=True,
                       env={**os.environ, "TZ": zone})
    assert r.returncode == 0 and r.stdout == "ok\n", r.stderr


def test_a_memory_count_that_could_not_be_read_is_none():
    assert zudrvnet.MemoryReadError("memory map: no answer").count is None
    e = zudrvnet.errors.memory_error("timeout", "memory map: no answer", [], None)
    assert isinstance(e, zudrvnet.Timeout) and pickle.loads(pickle.dumps(e)).count is None


def test_setters_take_their_values(meter):
    meter.set_source(2.0)  # a whole float is a device number
    assert meter.current_source() == 2
    meter.set_hold(True)
    assert meter.hold() is True
    meter.set_wavelength(1550)
    assert meter.wavelength() == 1550
    with pytest.raises(TypeError):
        meter.start_ticks(True)
    with pytest.raises(zudrvnet.OutOfRange):
        meter.start_ticks(math.nan)
    with pytest.raises(zudrvnet.OutOfRange):
        meter.start_ticks(0.0001)


def test_a_device_path_with_a_nul_is_refused_before_anything_opens(sim):
    with pytest.raises(zudrvnet.NoDevice):
        zudrvnet.Meter.open(sim.device + "\0b")
    with pytest.raises(TypeError):
        zudrvnet.Meter.open(5)
    # Nothing was opened: the device is free and opens as a path object too.
    with zudrvnet.Meter.open(pathlib.Path(sim.device)) as m:
        assert m.identity().serial_number == 4660


def test_memory_on_a_lost_link_raises_link_lost_with_the_cells_read_before(sim, meter):
    def progress(done, total):
        if done == 3:
            sim.unplug()

    with pytest.raises(zudrvnet.LinkLost) as lost:
        meter.memory(progress=progress)
    e = lost.value
    assert isinstance(e, zudrvnet.MemoryReadError) and e.kind == "link_lost"
    assert [c.index for c in e.cells] == [0, 1, 2] and e.count == 100
    again = pickle.loads(pickle.dumps(e))
    assert isinstance(again, zudrvnet.LinkLost) and again.cells == e.cells and str(again) == str(e)


def test_every_result_goes_to_json_with_iso_times(sim, meter):
    results = [meter.identity(), meter.power(), meter.reference(), meter.return_loss(), meter.memory()[0],
               meter.autotest_one_way()]
    results += list(meter.watch(interval=0.02, count=2))
    for r in results:
        json.dumps(r.to_dict())
    d = meter.power().to_dict()
    assert d["time"].endswith("Z")
    assert abs(datetime.fromisoformat(d["time"][:-1] + "+00:00") - datetime.now(timezone.utc)).total_seconds() < 60
    assert results[-1].to_dict()["time"].endswith("Z")


def _public_members(cls):
    return [(n, v) for n, v in vars(cls).items() if not n.startswith("_")]


def test_every_public_class_and_method_is_documented_and_typed():
    for name in zudrvnet.__all__:
        obj = getattr(zudrvnet, name)
        if not inspect.isclass(obj):
            assert obj.__doc__, name
            continue
        doc = obj.__doc__ or ""
        assert doc and not doc.startswith(name + "("), f"{name} has no docstring of its own"
        if obj.__module__.startswith("zudrvnet._"):
            continue
        for member, v in _public_members(obj):
            f = v.fget if isinstance(v, property) else getattr(v, "__func__", v)
            if callable(f):
                assert f.__doc__, f"{name}.{member}"
                assert "return" in typing.get_type_hints(f), f"{name}.{member} has no return type"


def test_the_examples_and_the_package_pass_mypy_strict(tmp_path):
    package_dir = pathlib.Path(zudrvnet.__file__).parent
    assert (package_dir / "py.typed").exists() and (package_dir / "_zudrvnet.pyi").exists()
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    env = {**os.environ, "MYPYPATH": str(package_dir.parent)}
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull, *examples],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("command", ["dist_info", "bdist_wheel"])  # pip's metadata step, then the wheel
def test_setup_py_names_the_fix_when_wheel_is_missing(command):
    # A venv made without Debian's wheel: setuptools would say only "invalid command 'bdist_wheel'".
    code = ("import runpy, sys\n"
            "sys.modules['wheel'] = sys.modules['setuptools.command.bdist_wheel'] = None\n"
            f"sys.argv = ['setup.py', {command!r}]\n"
            "runpy.run_path('setup.py', run_name='__main__')\n")
    r = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    assert "pip install wheel" in r.stderr and "python3-wheel" in r.stderr, r.stderr


def test_two_meters_from_one_thread(tmp_path):
    with zudrvnet.simulate() as a, zudrvnet.simulate() as b:
        ma, mb = zudrvnet.Meter.open(a.device), zudrvnet.Meter.open(b.device)
        ma.set_reference(-3.0)
        mb.set_reference(-4.0)
        assert (ma.reference().value, mb.reference().value) == (-3.0, -4.0)
        assert ma.where == a.device and mb.where == b.device
        ma.close()
        assert mb.power().value == pytest.approx(-12.34)
        mb.close()


def test_two_meters_from_two_threads():
    errors, results = [], {}

    def run(name):
        try:
            with zudrvnet.simulate() as s, zudrvnet.Meter.open(s.device) as m:
                m.set_reference(-1.0 if name == "a" else -2.0)
                for _ in range(20):
                    m.power()
                results[name] = (m.reference().value, m.memory_count())
        except Exception as e:  # noqa: BLE001 -- handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and results == {"a": (-1.0, 100), "b": (-2.0, 100)}


def test_two_meters_each_with_its_own_ticks_and_on_lost():
    with zudrvnet.simulate() as a, zudrvnet.simulate() as b:
        with zudrvnet.Meter.open(a.device) as ma, zudrvnet.Meter.open(b.device) as mb:
            ticks = {"a": threading.Semaphore(0), "b": threading.Semaphore(0)}
            lost = {"a": threading.Event(), "b": threading.Event()}
            subs = [ma.on_tick(lambda seq, t: ticks["a"].release()), mb.on_tick(lambda seq, t: ticks["b"].release()),
                    ma.on_lost(lost["a"].set), mb.on_lost(lost["b"].set)]
            ma.start_ticks(0.02)
            mb.start_ticks(0.02)
            for name in "ab":
                for _ in range(3):
                    assert ticks[name].acquire(timeout=10), f"meter {name} does not tick"
            a.unplug()
            with pytest.raises(zudrvnet.LinkLost):
                ma.power()
            assert lost["a"].is_set() and not lost["b"].is_set()
            for _ in range(3):
                assert ticks["b"].acquire(timeout=10), "meter b stopped ticking when a was lost"
            assert mb.linked and not ma.linked
            for s in subs:
                s.cancel()


def test_statistics_match_the_textbook_in_linear_power():
    import statistics as st
    readings = [(0.0, -10.0), (1.0, -20.0), (2.5, -13.0), (4.0, -11.5), (7.0, -30.0)]
    s = zudrvnet.Statistics()
    s.add_failed()
    for t, dbm in readings:
        s.add(t, dbm)
    mw = [10 ** (dbm / 10) for _, dbm in readings]
    slope = st.linear_regression([t for t, _ in readings], mw).slope
    k = 10 / math.log(10) / st.mean(mw)
    for unit, scale in (("mW", 1.0), ("uW", 1000.0)):
        got = s.summary(unit)
        assert got.unit == unit and got.count == 5 and got.failed == 1
        assert got.mean == pytest.approx(st.mean(mw) * scale, rel=1e-9)
        assert got.stddev == pytest.approx(st.stdev(mw) * scale, rel=1e-9)
        assert got.drift_per_hour == pytest.approx(slope * 3600 * scale, rel=1e-9)
        assert got.peak_to_peak == pytest.approx((max(mw) - min(mw)) * scale, rel=1e-9)
    dbm = s.summary()
    assert dbm.mean == pytest.approx(10 * math.log10(st.mean(mw)), abs=1e-9)
    assert dbm.stddev == pytest.approx(st.stdev(mw) * k, rel=1e-9)
    assert dbm.drift_per_hour == pytest.approx(slope * 3600 * k, rel=1e-9)
    assert dbm.peak_to_peak == pytest.approx(20.0, abs=1e-9) and dbm.last == pytest.approx(-30.0, abs=1e-9)
    assert json.loads(json.dumps(dbm.to_dict()))["unit"] == "dBm"
    assert zudrvnet.Statistics().summary("mW").mean is None
    with pytest.raises(zudrvnet.OutOfRange):
        s.summary("W")


def test_log_yields_rows_into_its_statistics(meter):
    stats = zudrvnet.Statistics()
    rows = list(meter.log(stats, interval=0.05, count=3))
    assert len(rows) == 3
    summary = stats.summary("dBm")
    assert summary.count == 3 and summary.failed == 0
    assert summary.mean == pytest.approx(-12.34, abs=1e-9) and summary.peak_to_peak == pytest.approx(0.0, abs=1e-9)


def _signal_model_samples(np, mean, noise, drift_per_hour, seconds, step):
    """Readings as zumeter-sim --signal makes them: mean + drift t + gaussian noise, seeded."""
    t = np.arange(0.0, seconds, step)
    rng = np.random.default_rng(7)
    return t, mean + drift_per_hour * t / 3600 + noise * rng.standard_normal(t.size)


def _signal_sim_rows(mean, noise, drift_per_hour, seconds, step):
    """The rows of a log against zumeter-sim with that signal, over its raw TCP (a row a millisecond
    or so, where a serial line takes three exchanges' wire time)."""
    spec = f"mean={mean},noise={noise},drift={drift_per_hour}/h,seed=7"
    sim = subprocess.Popen([os.environ["ZUMETER_SIM"], "--listen", "127.0.0.1:0", "--signal", spec],
                           stdout=subprocess.PIPE, text=True)
    try:
        sim.stdout.readline()  # the pseudo-terminal
        url = sim.stdout.readline().strip().removeprefix("listen: ")
        with zudrvnet.Meter.open(url) as m:
            rows = list(m.watch(interval=step, count=int(seconds / step)))
    finally:
        sim.terminate()
        sim.wait()
    return [(r.time_s, r.power_dbm) for r in rows if r.power_dbm is not None]


@pytest.mark.parametrize("source, mean, noise, drift_per_hour, seconds, step", [
    ("model", -12.3, 0.02, 0.05, 86400, 1.0),   # a day at 1 s of the stability run's signal
    ("model", -20.0, 3.0, -40.0, 3600, 0.5),    # a wide spread, where linear and dB statistics part
    ("zumeter-sim", -15.0, 0.5, 3600.0, 1.0, 0.005),  # the simulator's own samples, as read
])
def test_statistics_agree_with_numpy_on_the_signal_model(source, mean, noise, drift_per_hour, seconds, step):
    np = pytest.importorskip("numpy", reason="numpy is not installed (python3-numpy; scripts/deps.sh test)")
    if source == "model":
        t, dbm = _signal_model_samples(np, mean, noise, drift_per_hour, seconds, step)
    else:
        if not os.environ.get("ZUMETER_SIM"):
            pytest.skip("zumeter-sim is not built")
        samples = _signal_sim_rows(mean, noise, drift_per_hour, seconds, step)
        assert len(samples) > 20
        t, dbm = (np.array(v) for v in zip(*samples))
    s = zudrvnet.Statistics()
    for ti, di in zip(t.tolist(), dbm.tolist()):
        s.add(ti, di)
    mw = 10.0 ** (dbm / 10.0)
    slope = np.polyfit(t, mw, 1)[0]
    # The tool's standard deviation is the sample one (ddof=1).
    std = np.std(mw, ddof=1)
    for unit, scale in (("mW", 1.0), ("uW", 1000.0)):
        got = s.summary(unit)
        assert got.count == t.size
        assert got.mean == pytest.approx(np.mean(mw) * scale, rel=1e-9)
        assert got.stddev == pytest.approx(std * scale, rel=1e-9)
        assert got.min == pytest.approx(np.min(mw) * scale, rel=1e-9)
        assert got.max == pytest.approx(np.max(mw) * scale, rel=1e-9)
        assert got.peak_to_peak == pytest.approx(np.ptp(mw) * scale, rel=1e-9)
        assert got.drift_per_hour == pytest.approx(slope * 3600 * scale, rel=1e-9)
    # In dBm as the tool shows it: levels converted, the spread in dB at the linear mean.
    db_at_mean = 10 / np.log(10) / np.mean(mw)
    got = s.summary("dBm")
    assert got.mean == pytest.approx(10 * np.log10(np.mean(mw)), abs=1e-9)
    assert got.min == pytest.approx(np.min(dbm), abs=1e-9)
    assert got.max == pytest.approx(np.max(dbm), abs=1e-9)
    assert got.last == pytest.approx(dbm[-1], abs=1e-9)
    assert got.peak_to_peak == pytest.approx(np.ptp(dbm), abs=1e-9)
    assert got.stddev == pytest.approx(std * db_at_mean, rel=1e-9)
    assert got.drift_per_hour == pytest.approx(slope * 3600 * db_at_mean, rel=1e-9)
