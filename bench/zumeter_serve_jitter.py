#!/usr/bin/env python3
"""zumeter serve's ticks with no and with 50 other stream clients, each client a process of its own:

  - the spread of the intervals between one meter's readings as they arrive at the measuring
    client, stamped on arrival in microseconds (CLOCK_MONOTONIC, time.monotonic_ns); this holds
    the tick's own jitter and the delivery's;
  - the time from each reading's tick stamp to its arrival, split in two: the tick's exchanges
    with the meter (the least such time in the run without other clients: no reading can arrive
    before its exchanges are done, and they do not depend on the clients) and the delivery beyond
    that (what a busy server adds). The tick stamp comes from
    serve (`time`, wall clock, to the millisecond), the arrival from the same machine's wall clock
    (time.time_ns), so these two are good to about a millisecond.

serve listens on 127.0.0.1 port 0 (a free port) and prints where as its first line; the bench reads
the port from there.

Usage: bench/zumeter_serve_jitter.py [BUILD_DIR] [TICKS]   (default build/default, 300 ticks at 100 ms)
"""

import datetime
import http.client
import json
import multiprocessing as mp
import re
import statistics
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
ticks = int(sys.argv[2]) if len(sys.argv) > 2 else 300
INTERVAL_MS = 100
SKIP = 10  # readings past the start


def stream(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/api/v1/stream")
    return c, c.getresponse()


def drain(port, ready):
    """Another stream client: reads and drops every event until it is ended."""
    c, r = stream(port)
    ready.set()
    while r.readline():
        pass


def measure(port, count, out):
    """The measuring client: for each reading its arrival (monotonic and wall clock, ns) and stamp."""
    import time
    c, r = stream(port)
    rows = []
    while len(rows) < count:
        line = r.readline()
        mono, wall = time.monotonic_ns(), time.time_ns()
        if not line:
            break
        if not line.startswith(b"data: ") or b'"seq"' not in line:
            continue
        row = json.loads(line[6:])
        stamp = datetime.datetime.fromisoformat(row["time"].replace("Z", "+00:00")).timestamp()
        rows.append((mono, wall, stamp))
    c.close()
    out.put(rows)


def run(others, exchange=None):
    proc = subprocess.Popen([f"{build}/tools/zumeter", "--simulate", "serve", "--listen", "127.0.0.1:0",
                             "-i", str(INTERVAL_MS)], stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline()
    m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\n", first)
    if not m:
        proc.terminate()
        sys.exit(f"serve did not say where it listens: {first!r}")
    port = int(m.group(1))
    drains = []
    try:
        for _ in range(others):
            ready = mp.Event()
            p = mp.Process(target=drain, args=(port, ready), daemon=True)
            p.start()
            drains.append((p, ready))
        for _, ready in drains:
            ready.wait(30)
        out = mp.Queue()
        meter = mp.Process(target=measure, args=(port, ticks, out))
        meter.start()
        rows = out.get()
        meter.join()
    finally:
        for p, _ in drains:
            p.terminate()
        proc.terminate()
        proc.wait()
    rows = rows[SKIP:]
    gaps = [(b[0] - a[0]) / 1e6 for a, b in zip(rows, rows[1:])]
    late = [wall / 1e6 - stamp * 1000 for _, wall, stamp in rows]
    if exchange is None:
        exchange = min(late)
    delivery = sorted(v - exchange for v in late)
    return (statistics.pstdev(gaps), max(abs(g - INTERVAL_MS) for g in gaps), exchange, statistics.median(delivery),
            delivery[int(len(delivery) * 0.99)], max(delivery))


print(f"zumeter serve --simulate -i {INTERVAL_MS}, {ticks} readings at a client of its own; arrivals in us")
print("| other stream clients | interval sd ms | interval worst ms | exchanges ms | delivery median / p99 / max ms |")
print("|---:|---:|---:|---:|---:|")
exchange = None
for others in (0, 50):
    sd, worst, exchange, median, p99, top = run(others, exchange)
    print(f"| {others} | {sd:.3f} | {worst:.3f} | {exchange:.1f} | {median:.2f} / {p99:.2f} / {top:.2f} |")
