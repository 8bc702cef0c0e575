#!/usr/bin/env python3
"""zumeter serve under load: 50 pollers at 20 Hz each on a meter's reading and the meter list, one
stream client counting the ticks it is given, and halfway through 200 slowloris connections that
dribble their heads while the page is probed. Gives the latency of the polls (p50/p99), the ticks
delivered against those the meter made, the page's worst answer during the slowloris, and the time
from the pollers' end to the next answer (recovery).

Usage: bench/zumeter_serve_load.py [--build DIR] [--duration S] [--pollers N] [--rate HZ]
       (default build/default, 300 s, 50 pollers at 20 Hz)
"""

import argparse
import http.client
import json
import multiprocessing
import re
import socket
import statistics
import subprocess
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build/default")
ap.add_argument("--duration", type=float, default=300.0)
ap.add_argument("--pollers", type=int, default=50)
ap.add_argument("--rate", type=float, default=20.0)
args = ap.parse_args()
THREADS_PER_PROCESS = 10


def poller(port, serial, until, rate, out):
    """Polls on one keep-alive connection at `rate` Hz until `until`; latencies in ms."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    paths = [f"/api/v1/meters/{serial}/reading", "/api/v1/meters"]
    n, failed = 0, 0
    next_at = time.monotonic()
    while time.monotonic() < until:
        t0 = time.monotonic()
        try:
            c.request("GET", paths[n % 2])
            r = c.getresponse()
            r.read()
            if r.status != 200:
                failed += 1
        except OSError:
            failed += 1
            c.close()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        out.append((time.monotonic() - t0) * 1000)
        n += 1
        next_at += 1 / rate
        time.sleep(max(0.0, next_at - time.monotonic()))
    c.close()
    out.append(-failed - 1)  # the failures, marked below zero


def process(port, serial, until, rate, threads, queue):
    results = [[] for _ in range(threads)]
    ts = [threading.Thread(target=poller, args=(port, serial, until, rate, results[i])) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    queue.put([x for r in results for x in r])


def ticks(port, stop, seqs):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/api/v1/stream")
    r = c.getresponse()
    while not stop.is_set():
        line = r.readline().decode()
        if not line:
            break
        if line.startswith("data: ") and '"seq"' in line:
            seqs.append(json.loads(line[6:])["seq"])
    c.close()


def page_time(port):
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/")
    r = c.getresponse()
    r.read()
    c.close()
    assert r.status == 200
    return time.monotonic() - t0


def slowloris(port, seconds):
    """200 connections that send a byte of their heads each second; the page's worst answer meanwhile."""
    conns = []
    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        conns.append(s)
    worst = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for s in conns:
            try:
                s.sendall(b"x")
            except OSError:
                pass
        worst = max(worst, page_time(port))
        time.sleep(1)
    for s in conns:
        s.close()
    return worst


def main():
    proc = subprocess.Popen([f"{args.build}/tools/zumeter", "--simulate", "serve", "--listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, text=True)
    port = int(re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\n", proc.stdout.readline()).group(1))
    try:
        c = http.client.HTTPConnection("127.0.0.1", port)
        c.request("GET", "/api/v1/meters")
        serial = json.loads(c.getresponse().read())["meters"][0]["serial"]
        c.close()
        stop = threading.Event()
        seqs = []
        counter = threading.Thread(target=ticks, args=(port, stop, seqs), daemon=True)
        counter.start()
        until = time.monotonic() + args.duration
        queue = multiprocessing.Queue()
        procs = []
        left = args.pollers
        while left > 0:
            n = min(left, THREADS_PER_PROCESS)
            procs.append(multiprocessing.Process(target=process, args=(port, serial, until, args.rate, n, queue)))
            left -= n
        for p in procs:
            p.start()
        time.sleep(args.duration / 2)
        worst_page = slowloris(port, min(10.0, args.duration / 4))
        results = [x for _ in procs for x in queue.get()]
        for p in procs:
            p.join()
        t_end = time.monotonic()
        page_time(port)
        recovery = time.monotonic() - t_end
        stop.set()
        counter.join(5)
        lat = sorted(x for x in results if x >= 0)
        failed = sum(-x - 1 for x in results if x < 0)
        q = statistics.quantiles(lat, n=100)
        made = seqs[-1] - seqs[0] + 1 if seqs else 0
        print(f"zumeter serve --simulate, {args.pollers} pollers at {args.rate:g} Hz for {args.duration:g} s "
              f"(reading and meters in turn)")
        print(f"  polls: {len(lat)} answered, {failed} failed; latency p50 {q[49]:.2f} ms, p99 {q[98]:.2f} ms, "
              f"worst {lat[-1]:.1f} ms")
        print(f"  ticks: {len(seqs)} delivered of {made} made (seq {seqs[0] if seqs else '-'} to "
              f"{seqs[-1] if seqs else '-'}), {len(set(seqs))} distinct")
        print(f"  page during 200 slowloris connections: worst {worst_page * 1000:.1f} ms")
        print(f"  recovery after the pollers: {recovery * 1000:.1f} ms to the next answer")
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
