#!/usr/bin/env python3
"""A rack of meters behind serial servers: zumeter serve holding meters over tcp://, each meter a
paced zumeter-sim on loopback served raw (as ser2net serves a port), measured from outside:

  - the time from start until every meter is found, and the time of the first GET /api/v1/meters;
  - over a steady window: CPU per meter-tick (the serve process's user and system time over the
    ticks its stream gave), RSS (now and peak), threads and open files;
  - tick lateness: each reading's stamp against its meter's schedule (its first stamp plus whole
    periods, by seq), and its arrival at a stream client in a process of its own;
  - with UNPLUG meters fallen silent (the simulator's control pipe): the other meters' lateness
    while the silent ones are searched for, then the time until the silent ones are found again
    once they answer.

One serve holds at most PER_PROCESS meters (zumeter maps each --device to one of its serial ports,
of which there are 15); more meters run in as many serve processes as it takes, and the figures
are given per process and summed.

Usage: bench/fleet/fleet.py [--build DIR] [--meters 64] [--per-process 15] [--unplug 8]
                            [--interval-ms 100] [--seconds 10]
Exit status 0 when every target is met: RSS under 64 MB per process, no tick more than 5 ms late,
the healthy meters no later with the others searched for than without (within 1 ms).
"""

import argparse
import collections
import http.client
import json
import multiprocessing as mp
import os
import re
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
RSS_LIMIT_MB = 64
LATE_LIMIT_MS = 5.0
UNAFFECTED_MS = 1.0


def get(port, path, timeout=10):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def collect(port, seconds, queue):
    """A stream client in a process of its own: every reading's meter (its key), seq, stamp and arrival."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/api/v1/stream")
    r = c.getresponse()
    rows = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        line = r.readline()
        if not line:
            break
        arrived = time.monotonic()
        if line.startswith(b"data: ") and b'"seq"' in line:
            row = json.loads(line[6:])
            rows.append((row["key"], row["seq"], row["time_s"], arrived))
    c.close()
    queue.put(rows)


def proc_figures(pid):
    status = open(f"/proc/{pid}/status").read()
    field = lambda k: int(re.search(rf"^{k}:\s+(\d+)", status, re.M).group(1))
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return {
        "cpu_s": (int(stat[11]) + int(stat[12])) / CLK_TCK,
        "rss_mb": field("VmRSS") / 1024,
        "hwm_mb": field("VmHWM") / 1024,
        "threads": field("Threads"),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "names": collections.Counter(open(f"/proc/{pid}/task/{t}/comm").read().strip()
                                     for t in os.listdir(f"/proc/{pid}/task")),
    }


def lateness(rows, interval_s, skip=5):
    """Per meter: the stamp's lateness against first stamp + seq periods (ms), and the arrival's."""
    by = {}
    for serial, seq, stamp, arrived in rows:
        by.setdefault(serial, []).append((seq, stamp, arrived))
    out = {}
    for serial, ticks in by.items():
        ticks = sorted(ticks)[skip:]
        if len(ticks) < 2:
            continue
        s0 = min(stamp - seq * interval_s for seq, stamp, _ in ticks)
        a0 = min(arrived - seq * interval_s for seq, _, arrived in ticks)
        out[serial] = ([(stamp - seq * interval_s - s0) * 1000 for seq, stamp, _ in ticks],
                       [(arrived - seq * interval_s - a0) * 1000 for seq, _, arrived in ticks])
    return out


def summary(late, serials):
    stamps = sorted(v for s in serials if s in late for v in late[s][0])
    arrivals = sorted(v for s in serials if s in late for v in late[s][1])
    pick = lambda v, q: v[min(len(v) - 1, int(len(v) * q))] if v else float("nan")
    return {"ticks": len(stamps), "stamp_p99": pick(stamps, 0.99), "stamp_max": pick(stamps, 1.0),
            "arrival_p99": pick(arrivals, 0.99), "arrival_max": pick(arrivals, 1.0)}


def window(serves, seconds):
    """Runs one stream client a serve for `seconds`; returns their rows and each serve's figures."""
    queues, clients, before = [], [], []
    for s in serves:
        q = mp.Queue()
        p = mp.Process(target=collect, args=(s["port"], seconds, q))
        p.start()
        queues.append(q)
        clients.append(p)
    time.sleep(0.3)  # the clients are in
    before = [proc_figures(s["proc"].pid) for s in serves]
    rows = [q.get() for q in queues]
    after = [proc_figures(s["proc"].pid) for s in serves]
    for p in clients:
        p.join()
    return rows, before, after


def meters_state(port):
    status, body = get(port, "/api/v1/meters")
    return [m["link"] for m in json.loads(body)["meters"]] if status == 200 else []


def wait_found(serves, want, limit_s=120):
    """Seconds from now until every serve has `want` meters found."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit_s:
        if all(meters_state(s["port"]).count("found") >= w for s, w in zip(serves, want)):
            return time.monotonic() - t0
        time.sleep(0.05)
    return float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--meters", type=int, default=64)
    ap.add_argument("--per-process", type=int, default=15)
    ap.add_argument("--unplug", type=int, default=8)
    ap.add_argument("--interval-ms", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    interval_s = a.interval_ms / 1000
    work = tempfile.mkdtemp(prefix="fleet_")
    sims, serves = [], []
    try:
        for k in range(a.meters):
            ctl = f"{work}/ctl{k}"
            p = subprocess.Popen([f"{a.build}/sim/zumeter-sim", "--paced", "--listen", "127.0.0.1:0", "--control", ctl],
                                 stdout=subprocess.PIPE, text=True)
            sims.append({"proc": p, "ctl": ctl})
        for s in sims:
            for line in s["proc"].stdout:
                m = re.match(r"listen: (tcp://\S+)", line)
                if m:
                    s["url"] = m.group(1)
                    break
        groups = [sims[i:i + a.per_process] for i in range(0, a.meters, a.per_process)]
        started = time.monotonic()
        for g in groups:
            args = [f"{a.build}/tools/zumeter"]
            for s in g:
                args += ["--device", s["url"]]
            t0 = time.monotonic()
            p = subprocess.Popen(args + ["serve", "--listen", "127.0.0.1:0", "-i", str(a.interval_ms)],
                                 stdout=subprocess.PIPE, text=True)
            port = int(re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\n", p.stdout.readline()).group(1))
            t1 = time.monotonic()
            get(port, "/api/v1/meters")
            serves.append({"proc": p, "port": port, "meters": len(g), "listening_s": t1 - t0,
                           "first_page_ms": (time.monotonic() - t1) * 1000})
        t_found = time.monotonic() - started + wait_found(serves, [s["meters"] for s in serves])
        time.sleep(1)

        rows, before, after = window(serves, a.seconds)
        print(f"{a.meters} paced meters over tcp:// on loopback, {len(serves)} serve process(es) of at most "
              f"{a.per_process}, ticks every {a.interval_ms} ms, {a.seconds:g} s windows; load average "
              f"{open('/proc/loadavg').read().split()[0]}")
        print(f"all found {t_found:.2f} s after the serves started")
        print("| process | meters | listening after ms | first /api/v1/meters ms | CPU us per meter-tick | RSS MB "
              "(peak) | threads | open files | ticks | stamp late p99 / max ms | arrival late p99 / max ms |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        ok = True
        steady = []
        for i, (s, r, b, e) in enumerate(zip(serves, rows, before, after)):
            late = lateness(r, interval_s)
            sm = summary(late, late.keys())
            steady.append(late)
            cpu = (e["cpu_s"] - b["cpu_s"]) * 1e6 / max(1, sm["ticks"])
            ok = ok and e["hwm_mb"] < RSS_LIMIT_MB and sm["stamp_max"] <= LATE_LIMIT_MS
            print(f"| {i + 1} | {s['meters']} | {s['listening_s'] * 1000:.1f} | {s['first_page_ms']:.1f} | {cpu:.0f} | "
                  f"{e['rss_mb']:.1f} ({e['hwm_mb']:.1f}) | {e['threads']} | {e['fds']} | {sm['ticks']} | "
                  f"{sm['stamp_p99']:.1f} / {sm['stamp_max']:.1f} | {sm['arrival_p99']:.2f} / {sm['arrival_max']:.2f} |")

        if a.unplug > 0:
            # The silent ones are the first process's first meters, so that the healthy ones beside
            # them in that process show what the search costs them.
            silent = sims[:a.unplug]
            for s in silent:
                with open(s["ctl"], "w") as f:
                    f.write("unplug\n")
            time.sleep(3)  # their links are lost and the search is under way
            rows2, _, after2 = window(serves, a.seconds)
            print(f"\nwith {a.unplug} of them unplugged (the first process's first {a.unplug}), searched for:")
            print("| process | healthy meters | ticks | stamp late p99 / max ms | arrival late p99 / max ms | "
                  "before: stamp max ms | threads | open files | RSS MB (peak) |")
            print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
            for i, (s, r, e) in enumerate(zip(serves, rows2, after2)):
                late = lateness(r, interval_s)
                healthy = [k for k in late.keys() if len(late[k][0]) > a.seconds / interval_s / 2]
                sm = summary(late, healthy)
                sb = summary(steady[i], healthy)
                ok = ok and sm["stamp_max"] <= max(LATE_LIMIT_MS, sb["stamp_max"] + UNAFFECTED_MS)
                print(f"| {i + 1} | {len(healthy)} | {sm['ticks']} | {sm['stamp_p99']:.1f} / {sm['stamp_max']:.1f} | "
                      f"{sm['arrival_p99']:.2f} / {sm['arrival_max']:.2f} | {sb['stamp_max']:.1f} | {e['threads']} | "
                      f"{e['fds']} | {e['rss_mb']:.1f} ({e['hwm_mb']:.1f}) |")
            for s in silent:
                with open(s["ctl"], "w") as f:
                    f.write("replug\n")
            t_back = wait_found(serves, [s["meters"] for s in serves])
            print(f"replugged: all found again {t_back:.2f} s after")
            final = [proc_figures(s["proc"].pid) for s in serves]
            for i, f in enumerate(final):
                names = ", ".join(f"{n} {c}" for n, c in f["names"].most_common())
                print(f"after, process {i + 1}: {f['threads']} threads ({names}), {f['fds']} open files, "
                      f"RSS {f['rss_mb']:.1f} MB (peak {f['hwm_mb']:.1f})")
        print("\nevery target met" if ok else "\nSOME TARGET MISSED")
        return 0 if ok else 1
    finally:
        for p in [s["proc"] for s in serves] + [s["proc"] for s in sims]:
            p.terminate()
        for p in [s["proc"] for s in serves] + [s["proc"] for s in sims]:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
