#!/usr/bin/env python3
"""Records a short watch of the meter's power to a CSV file.

    examples/watch_to_csv.py [--device PATH] [--count N] [--interval S] OUT.csv

Without --device it uses the built-in simulator. A reading that failed is an empty field.
"""

import argparse
import csv
import sys

import zudrvnet

FIELDS = ["seq", "time", "time_s", "power_dbm", "wavelength_nm", "reference_dbm"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--device", help="serial device of the meter (default: the simulator)")
    ap.add_argument("--count", type=int, default=10)
    ap.add_argument("--interval", type=float, default=0.5, help="seconds between readings")
    args = ap.parse_args()

    sim = None if args.device else zudrvnet.simulate()
    device: str = args.device or (sim.device if sim else "")
    try:
        with zudrvnet.Meter.open(device) as meter, open(args.out, "w", newline="") as f:
            w = csv.DictWriter(f, FIELDS)
            w.writeheader()
            for row in meter.watch(interval=args.interval, count=args.count):
                d = row.to_dict()  # the time as ISO 8601 text in UTC
                w.writerow({k: "" if d[k] is None else d[k] for k in FIELDS})
    except zudrvnet.Error as e:
        print(f"watch_to_csv: {e}", file=sys.stderr)
        return 1
    finally:
        if sim:
            sim.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
