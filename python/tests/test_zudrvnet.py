"""zudrvnet against the simulator on a pseudo-terminal."""

import csv
import os
import subprocess
import sys
import threading
from datetime import timezone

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
        assert ident.serial_number == 4660 and ident.firmware_version == 517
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
    assert meter.reference() == pytest.approx(-7.25)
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
