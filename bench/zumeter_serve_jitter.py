#!/usr/bin/env python3
"""zumeter serve's ticks with no and with 50 other stream clients: the spread of the intervals
between the ticks of a simulated meter (the library's tick stamps), and how late each reading
reaches a stream client (arrival minus the tick's stamp, one clock on one machine).

Usage: bench/zumeter_serve_jitter.py [BUILD_DIR] [TICKS]   (default build/default, 300 ticks at 100 ms)
"""

import datetime
import http.client
import json
import re
import statistics
import subprocess
import sys
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
ticks = int(sys.argv[2]) if len(sys.argv) > 2 else 300
INTERVAL_MS = 100


def stream(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/api/v1/stream")
    return c, c.getresponse()


def drain(port, stop):
    c, r = stream(port)
    while not stop.is_set() and r.readline():
        pass
    c.close()


def run(others):
    proc = subprocess.Popen([f"{build}/tools/zumeter", "--simulate", "serve", "--listen", "127.0.0.1:0",
                             "-i", str(INTERVAL_MS)], stdout=subprocess.PIPE, text=True)
    port = int(re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\n", proc.stdout.readline()).group(1))
    stop = threading.Event()
    threads = [threading.Thread(target=drain, args=(port, stop), daemon=True) for _ in range(others)]
    for t in threads:
        t.start()
    conn, r = stream(port)
    stamps, late = [], []
    try:
        while len(stamps) < ticks:
            line = r.readline().decode()
            if not line.startswith("data: ") or '"seq"' not in line:
                continue
            now = time.time()
            row = json.loads(line[6:])
            t = datetime.datetime.fromisoformat(row["time"].replace("Z", "+00:00")).timestamp()
            stamps.append(t)
            late.append((now - t) * 1000)
    finally:
        stop.set()
        conn.close()
        proc.terminate()
        proc.wait()
    gaps = [(b - a) * 1000 for a, b in zip(stamps[10:], stamps[11:])]  # past the start
    late = sorted(late[10:])
    return (statistics.pstdev(gaps), max(abs(g - INTERVAL_MS) for g in gaps), statistics.median(late),
            late[int(len(late) * 0.99)])


print(f"zumeter serve --simulate -i {INTERVAL_MS}, {ticks} ticks: interval sd / worst | delivery median / p99 (ms)")
for others in (0, 50):
    sd, worst, median, p99 = run(others)
    print(f"  {others:2d} other stream clients: {sd:5.2f} / {worst:5.1f} | {median:5.2f} / {p99:5.2f}")
