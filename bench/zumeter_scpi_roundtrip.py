#!/usr/bin/env python3
"""MEAS:POW? round trips per second through PyVISA (pyvisa-py, a raw socket to zumeter scpi)
against the same power reading through the Python package (zudrvnet, in process), both on one
simulated meter on a pseudo-terminal (paced at 9600 baud like the real meter, or unpaced).

Usage: bench/zumeter_scpi_roundtrip.py [BUILD_DIR] [READINGS] [--paced]
       (default build/default, 300 readings a run, three runs of each, the median run shown)
"""

import os
import re
import select
import statistics
import subprocess
import sys
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "build/default")
readings = int(sys.argv[2]) if len(sys.argv) > 2 and not sys.argv[2].startswith("-") else 300
paced = "--paced" in sys.argv
os.environ.setdefault("ZUMETER_SIM", f"{build}/sim/zumeter-sim")
sys.path.insert(0, f"{build}/python")

import pyvisa  # noqa: E402
import zudrvnet  # noqa: E402

RUNS = 3


def rate(read):
    start = time.perf_counter()
    for _ in range(readings):
        read()
    return readings / (time.perf_counter() - start)


def python_package(device):
    with zudrvnet.Meter.open(device) as m:
        m.power()  # the link is up before the clock starts
        return [rate(m.power) for _ in range(RUNS)]


def pyvisa_scpi(device):
    server = subprocess.Popen([f"{build}/tools/zumeter", "--device", device, "scpi", "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert select.select([server.stdout], [], [], 60)[0], "zumeter scpi printed no resource"
        resource = re.match(r"(\S+)", server.stdout.readline()).group(1)
        inst = pyvisa.ResourceManager("@py").open_resource(resource, read_termination="\n",
                                                           write_termination="\n", timeout=60000)
        inst.query("MEAS:POW?")

        def read():
            v = float(inst.query("MEAS:POW?"))
            assert v < 1, v  # a reading, not 9.91E37

        rates = [rate(read) for _ in range(RUNS)]
        inst.close()
        return rates
    finally:
        server.terminate()
        server.wait(60)


with zudrvnet.simulate(paced=paced) as sim:
    package = python_package(sim.device)
    scpi = pyvisa_scpi(sim.device)
print(f"{readings} readings a run, {RUNS} runs, {'paced' if paced else 'unpaced'} simulator")
print("| client | readings/s (median run) | runs |")
print("|---|---|---|")
for name, rates in (("zudrvnet (Python package)", package), ("PyVISA + pyvisa-py -> zumeter scpi", scpi)):
    print(f"| {name} | {statistics.median(rates):.0f} | {', '.join(f'{r:.0f}' for r in rates)} |")
print(f"PyVISA/package: {statistics.median(scpi) / statistics.median(package):.3f}")
