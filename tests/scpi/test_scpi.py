"""zumeter scpi end to end: the built tool on the built-in simulated meter, a free loopback port,
PyVISA (pyvisa-py), PyMeasure's Thorlabs PM100 class unchanged, and raw sockets for malformed input.
ZUMETER names the tool (CTest sets it)."""

import json
import os
import re
import select
import socket
import subprocess
import time

import pytest
import pyvisa
from pymeasure.adapters import VISAAdapter
from pymeasure.instruments.thorlabs import ThorlabsPM100USB

ZUMETER = os.environ.get("ZUMETER", "zumeter")
ZUMETER_SIM = os.environ.get("ZUMETER_SIM", "zumeter-sim")
# A bound for a wait on the simulator, never a measured duration: the checks are of behaviour.
PATIENCE = 60
NAN = 9.91e37


class Scpi:
    """zumeter scpi on 127.0.0.1:0; its first line names the VISA resource."""

    def __init__(self, *args, globals_=("--simulate",)):
        listen = [] if "--config" in args else ["--listen", "127.0.0.1:0"]
        self.proc = subprocess.Popen([ZUMETER, *globals_, "scpi", *listen, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], PATIENCE)
        assert ready, "scpi printed no resource"
        line = self.proc.stdout.readline()
        m = re.fullmatch(r"(TCPIP0::127\.0\.0\.1::(\d+)::SOCKET) \S+\n", line)
        assert m, f"first line {line!r}"
        self.resource, self.port = m.group(1), int(m.group(2))

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
        return s

    def close(self):
        self.proc.terminate()
        try:
            status = self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status


@pytest.fixture
def scpi():
    s = Scpi()
    yield s
    s.close()


def ask(sock, line):
    sock.sendall(line.encode() + b"\n")
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(65536)
        assert chunk, "connection closed"
        data += chunk
    return data.decode().rstrip("\n")


def visa(resource):
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(resource, read_termination="\n", write_termination="\n", timeout=PATIENCE * 1000)
    return inst


def meter_read():
    out = subprocess.run([ZUMETER, "--simulate", "--json", "read"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def test_pyvisa_identity_power_wavelength_and_errors(scpi):
    inst = visa(scpi.resource)
    maker, model, serial, firmware = inst.query("*IDN?").split(",")
    found = json.loads(subprocess.run([ZUMETER, "--simulate", "--json", "find"], capture_output=True, text=True,
                                      check=True).stdout)
    assert maker == "ZUDrvNet" and serial == str(found["serial_number"]) and firmware == found["firmware_version"]
    # The simulated meter reads the same power each time; the W answer is that power, converted.
    dbm = meter_read()["power_dbm"]
    assert inst.query("SENS:POW:UNIT?") == "W"
    assert float(inst.query("MEAS:POW?")) == pytest.approx(10 ** (dbm / 10) / 1000, rel=1e-12)
    inst.write("SENS:POW:UNIT DBM")
    assert float(inst.query("MEAS:POW?")) == dbm
    wavelengths = [float(w) for w in inst.query("SENS:CORR:WAV:LIST?").split(",")]
    other = [w for w in wavelengths if w != float(inst.query("SENS:CORR:WAV?"))][0]
    inst.write(f"SENS:CORR:WAV {other:g}")
    assert float(inst.query("SENS:CORR:WAV?")) == other
    assert inst.query("SYST:ERR?") == '0,"No error"'
    inst.write("SENS:CORR:WAV:BOGUS 1")
    assert inst.query("SYST:ERR?") == '-113,"Undefined header;SENS:CORR:WAV:BOGUS"'
    inst.write("SENS:CORR:WAV 1551")
    err = inst.query("SYST:ERR?")
    assert err.startswith('-222,"Data out of range;the meter does not measure at 1551 nm') and "1310" in err
    # The memory as zumeter --csv memory lists it: a block, and a cell as one of its rows.
    listing = subprocess.run([ZUMETER, "--simulate", "--csv", "memory"], capture_output=True, text=True,
                             check=True).stdout
    block = inst.query_binary_values("MEM:DATA?", datatype="B", container=bytes)
    assert block.decode() == listing
    assert inst.query("MEM:COUN?") == "100"
    assert inst.query("MEM:CELL? 1") == listing.splitlines()[2]
    inst.close()


def test_each_connection_has_its_own_unit_and_queue(scpi):
    a, b = scpi.connect(), scpi.connect()
    a.sendall(b"SENS:POW:UNIT DBM;:FOO\n")
    assert ask(b, "SENS:POW:UNIT?;:SYST:ERR:COUN?") == "W;0"
    assert ask(a, "SENS:POW:UNIT?;:SYST:ERR:COUN?") == "DBM;1"
    # 488.2 status: the command error sets ESR bit 5, seen in the STB summary once enabled.
    assert ask(a, "*ESE 32;*STB?;*ESR?;*ESR?") == "36;160;0"
    a.close()
    b.close()


MALFORMED = [
    (b"FOO:BAR?\n", '-113,"Undefined header;FOO:BAR?"'),
    (b"SENS:CORR:WAV ABC\n", "-224,"),
    (b"SENS:CORR:WAV NaN\n", "-224,"),
    (b"SENS:CORR:WAV 1E999\n", "-222,"),
    (b"SENS:POW:UNIT 5\n", "-224,"),
    # The shared settings check: a value the meter cannot hold exactly is refused, not rounded.
    (b"SENS:CORR:WAV 1550.0000001\n", "-222,"),
    (b"SENS:POW:REF -10.005\n", "-222,"),
    (b"SENS:CORR:WAV 1.55KM\n", "-224,"),
    (b"SENS:POW:REF:STAT MAYBE\n", "-224,"),
    (b"*IDN? 5\n", "-108,"),
    (b"*ESE\n", "-109,"),
    (b"MEAS:POW?X\n", "-100,"),
    (b"\x00\xff\xfe\x80\n", "-100,"),
    (b"DATA 'open\n", "-102,"),
    (b"A" * (1 << 20) + b"\n", '-363,"Input buffer overrun'),
]


@pytest.mark.parametrize("sent,error", MALFORMED, ids=[repr(s[:24]) for s, _ in MALFORMED])
def test_malformed_input_queues_its_error_and_the_connection_serves_on(scpi, sent, error):
    s = scpi.connect()
    s.sendall(sent)
    assert ask(s, "SYST:ERR?").startswith(error)
    assert ask(s, "*IDN?").startswith("ZUDrvNet,")
    s.close()


def test_a_query_without_terminator_waits_for_it(scpi):
    s = scpi.connect()
    s.sendall(b"*IDN?")
    ready, _, _ = select.select([s], [], [], 0.3)
    assert not ready, "answered before the terminator"
    s.sendall(b"\r\n")
    data = b""
    while not data.endswith(b"\n"):
        data += s.recv(4096)
    assert data.startswith(b"ZUDrvNet,")
    s.close()
    # A connection left in the middle of a message harms no other.
    t = scpi.connect()
    t.sendall(b"*IDN?")
    t.close()
    assert ask(scpi.connect(), "*IDN?").startswith("ZUDrvNet,")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def test_a_client_that_never_reads_holds_up_no_other(scpi):
    greedy = scpi.connect()
    greedy.setblocking(False)
    flood = b"*OPC?\n" * 400000
    sent = 0
    before = rss_kb(scpi.proc.pid)
    while sent < len(flood):
        ready = select.select([], [greedy], [], 2)[1]
        if not ready:
            break  # the server reads it no more: it waits for its answers to be read
        try:
            sent += greedy.send(flood[sent:])
        except BlockingIOError:
            pass
    other = scpi.connect()
    assert ask(other, "*IDN?").startswith("ZUDrvNet,")
    assert rss_kb(scpi.proc.pid) - before < 64 * 1024
    greedy.close()
    other.close()


def test_more_clients_than_allowed_are_closed_and_the_rest_serve(scpi):
    held = [scpi.connect() for _ in range(8)]
    for h in held:
        assert ask(h, "*OPC?") == "1"
    extra = scpi.connect()
    assert extra.recv(1) == b""
    held.pop().close()
    time.sleep(0)  # nothing to wait for: the count falls as the server sees the close
    for _ in range(PATIENCE * 10):
        again = scpi.connect()
        again.sendall(b"*OPC?\n")
        if again.recv(2) == b"1\n":
            break
        again.close()
        time.sleep(0.1)
    else:
        pytest.fail("no connection after one closed")
    for h in held:
        h.close()


def test_lost_meter_answers_not_a_number_and_is_found_again():
    s = Scpi("--simulate-replug-after", "2", globals_=("--simulate", "--simulate-unplug-after", "2"))
    try:
        inst = visa(s.resource)
        assert float(inst.query("MEAS:POW?")) < 1
        assert float(inst.query("MEAS:POW?")) < 1
        # The meter is silent now: the reading is SCPI's not-a-number, and the queue says why.
        assert float(inst.query("MEAS:POW?")) == NAN
        errors = []
        for _ in range(4):
            e = inst.query("SYST:ERR?")
            if e.startswith("0,"):
                break
            errors.append(e)
        assert any(e.startswith('-241,"Hardware missing') for e in errors), errors
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if float(inst.query("MEAS:POW?")) != NAN:
                break
            time.sleep(0.2)
        else:
            pytest.fail("the meter was not found again")
        inst.close()
    finally:
        s.close()


def test_pymeasure_thorlabs_pm100_class_unchanged(scpi):
    adapter = VISAAdapter(scpi.resource, visa_library="@py", write_termination="\n", timeout=PATIENCE * 1000)
    # As over USBTMC, a message ends at its \n, which stays in the answer; the class expects it there.
    adapter.connection.set_visa_attribute(pyvisa.constants.VI_ATTR_TERMCHAR_EN, True)
    pm = ThorlabsPM100USB(adapter)
    assert pm.is_power
    dbm = meter_read()["power_dbm"]
    assert pm.power == pytest.approx(10 ** (dbm / 10) / 1000, rel=1e-12)
    assert (pm.wavelength_min, pm.wavelength_max) == (850, 1550)
    pm.wavelength = 1550
    assert pm.wavelength == 1550
    assert pm.measure_power(1310) == pytest.approx(10 ** (dbm / 10) / 1000, rel=1e-12)
    assert pm.wavelength == 1310
    with pytest.raises(Exception):
        pm.measure_power(1650)
    adapter.connection.close()


def test_sigterm_ends_it_cleanly():
    s = Scpi()
    assert ask(s.connect(), "*OPC?") == "1"
    assert s.close() == -15


def test_a_meter_absent_at_start_is_searched_for(tmp_path):
    control = tmp_path / "control"
    sim = subprocess.Popen([ZUMETER_SIM, "--control", str(control)], stdout=subprocess.PIPE, text=True)
    try:
        assert select.select([sim.stdout], [], [], PATIENCE)[0]
        device = sim.stdout.readline().strip()
        with open(control, "w") as c:
            c.write("unplug\n")
        s = Scpi(globals_=("--device", device))
        try:
            inst = visa(s.resource)
            assert inst.query("*IDN?") == "ZUDrvNet,,,"
            assert float(inst.query("MEAS:POW?")) == NAN
            assert inst.query("SYST:ERR?").startswith('-241,"Hardware missing')
            with open(control, "w") as c:
                c.write("replug\n")
            deadline = time.monotonic() + PATIENCE
            while float(inst.query("MEAS:POW?")) == NAN:
                assert time.monotonic() < deadline, "the meter was not found"
                time.sleep(0.2)
            assert inst.query("*IDN?").startswith("ZUDrvNet,type ")
            inst.close()
        finally:
            s.close()
    finally:
        sim.terminate()
        sim.wait(PATIENCE)


def test_several_devices_one_port_each():
    sims = [subprocess.Popen([ZUMETER_SIM], stdout=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        devices = []
        for sim in sims:
            assert select.select([sim.stdout], [], [], PATIENCE)[0]
            devices.append(sim.stdout.readline().strip())
        s = Scpi(globals_=("--device", devices[0], "--device", devices[1]))
        try:
            second = s.proc.stdout.readline()  # printed with the first, before any client
            m = re.fullmatch(r"TCPIP0::127\.0\.0\.1::(\d+)::SOCKET (\S+)\n", second)
            assert m and m.group(2) == devices[1], second
            for port in (s.port, int(m.group(1))):
                with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as c:
                    assert ask(c, "*IDN?").startswith("ZUDrvNet,type ")
        finally:
            s.close()
    finally:
        for sim in sims:
            sim.terminate()
            sim.wait(PATIENCE)


def test_config_file_names_the_meters_and_the_listen_address(tmp_path):
    sim = subprocess.Popen([ZUMETER_SIM], stdout=subprocess.PIPE, text=True)
    try:
        assert select.select([sim.stdout], [], [], PATIENCE)[0]
        device = sim.stdout.readline().strip()
        config = tmp_path / "zumeter.toml"
        config.write_text(f'[[meter]]\nname = "bench-a"\ndevice = "{device}"\n\n[scpi]\nlisten = "127.0.0.1:0"\n')
        s = Scpi("--config", str(config), globals_=())
        try:
            with socket.create_connection(("127.0.0.1", s.port), timeout=PATIENCE) as c:
                assert ask(c, "*IDN?").startswith("ZUDrvNet,type ")
        finally:
            s.close()
        # A key scpi does not know is an error that names the file, line and key.
        config.write_text(f'[[meter]]\nname = "bench-a"\ndevice = "{device}"\n\n[scpi]\nlisten_on = "x"\n')
        p = subprocess.run([ZUMETER, "scpi", "--config", str(config)], capture_output=True, text=True, timeout=PATIENCE)
        assert p.returncode == 2 and "listen_on" in p.stderr and str(config) in p.stderr, p.stderr
    finally:
        sim.terminate()
        sim.wait(PATIENCE)
