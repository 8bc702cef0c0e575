#!/usr/bin/env python3
"""CPU time of one power() call: Python's zudrvnet against C++'s zudrv::Meter, each on the
simulator on a pseudo-terminal in its own process (the simulator's thread counted in both). Prints
both and their ratio; the target is at most 1.3.

    bench/python_power.py BUILD_DIR [CALLS]

BUILD_DIR is a build tree with the Python package (BUILD_DIR/python) and bench/zudrvnet_bench."""

import json
import os
import statistics
import subprocess
import sys
import time

TARGET = 1.3
REPEATS = 5


def python_row(calls: int) -> float:
    import zudrvnet

    with zudrvnet.simulate() as sim, zudrvnet.Meter.open(sim.device) as m:
        m.power()  # enters the power-meter group
        start = time.process_time()
        for _ in range(calls):
            m.power()
        return (time.process_time() - start) / calls


def cpp_row(bench: str) -> float:
    out = subprocess.run([bench, "--benchmark_filter=^ApiPowerOverPty/", "--benchmark_format=json",
                          "--benchmark_min_time=3"], check=True, capture_output=True, text=True).stdout
    row = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[row["time_unit"]]
    return float(row["cpu_time"]) * scale


def main() -> int:
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/default")
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    sys.path.insert(0, os.path.join(build, "python"))
    bench = os.path.join(build, "bench", "zudrvnet_bench")
    # Side by side, in turns, so that a machine busy with other work weighs on both rows alike.
    cpp, py = [], []
    for _ in range(REPEATS):
        cpp.append(cpp_row(bench))
        py.append(python_row(calls))
    # The least of each: on a shared machine other work only ever adds to a run.
    c, p = min(cpp), min(py)
    ratio = p / c
    print(f"power() CPU per call, least of {REPEATS}: C++ {c * 1e6:.1f} us, Python {p * 1e6:.1f} us, "
          f"ratio {ratio:.2f} (target at most {TARGET}); medians {statistics.median(cpp) * 1e6:.1f} and "
          f"{statistics.median(py) * 1e6:.1f} us")
    print("runs (us): C++ " + " ".join(f"{v * 1e6:.1f}" for v in cpp) + "; Python " +
          " ".join(f"{v * 1e6:.1f}" for v in py))
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
