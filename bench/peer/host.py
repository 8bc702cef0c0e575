#!/usr/bin/env python3
"""A plain Python host on pyserial, doing the peer benchmark's exchanges in the obvious way.

Each exchange: flush the input, write the four-byte packet, read the acknowledge, read the reply
packets in one read and check their checksums. Prints one line per workload:
    <workload> <mean seconds per repetition> <bytes on the line per repetition> <CPU seconds per repetition>
"""

import argparse
import sys
import time

import serial  # Debian python3-serial


def checksum(b0, b1, b2):
    return (~(b0 + b1 + b2)) & 0xFF


class Meter:
    def __init__(self, device):
        self.port = serial.Serial(device, 9600, timeout=1.5)
        self.bytes = 0
        self.firmware = None

    def exchange(self, b0, b1=0, b2=0, replies=0):
        packet = bytes([b0, b1, b2, checksum(b0, b1, b2)])
        self.port.reset_input_buffer()
        self.port.write(packet)
        ack = self.port.read(1)
        self.bytes += 4 + len(ack)
        if ack != packet[3:]:
            raise IOError("no acknowledge for " + packet.hex())
        data = self.port.read(4 * replies)
        self.bytes += len(data)
        if len(data) != 4 * replies:
            raise IOError("reply cut short after " + packet.hex())
        out = []
        for i in range(0, len(data), 4):
            p = data[i:i + 4]
            if checksum(p[0], p[1], p[2]) != p[3]:
                raise IOError("bad reply checksum after " + packet.hex())
            out.append(p[:3])
        return out

    def enter(self, group):
        self.exchange(0)
        self.exchange(group)

    def eeprom_byte(self, address):
        return self.exchange(9, (address >> 8) & 0xFF, address & 0xFF, replies=1)[0][2]

    def cell_length(self, header):
        kind = (header >> 5) & 7
        lambdas = (header & 3) + 1 if self.firmware >= 500 else 2
        return {1: 6, 2: 8, 3: 10, 4: 12, 5: 5 + 7 * lambdas, 6: 5 + 23 * lambdas}.get(kind)

    def read_memory(self):
        start = (self.eeprom_byte(19) << 8) | self.eeprom_byte(20)
        self.enter(9)
        size = self.exchange(7, replies=1)[0][2]
        hi, lo = self.exchange(10, replies=1)[0][1:3]
        count = ((hi << 8) | lo) + 1
        self.enter(6)
        cells = []
        for i in range(count):
            address = (start + i * size) & 0xFFFF
            header = self.eeprom_byte(address)
            if not header & 0x04:
                cells.append(None)
                continue
            length = self.cell_length(header)
            if length is None:
                cells.append(None)
                continue
            packets = (length + 2) // 3
            cells.append(b"".join(self.exchange(13, packets, 0, replies=packets))[:length])
        return cells


def timed(meter, reps, work, before=None):
    total = 0.0
    cpu = 0.0
    moved = 0
    for _ in range(reps):
        if before:
            before()
        meter.bytes = 0
        c0 = time.thread_time()
        t0 = time.perf_counter()
        work()
        total += time.perf_counter() - t0
        cpu += time.thread_time() - c0
        moved = meter.bytes
    return total / reps, moved, cpu / reps


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--device", required=True)
    ap.add_argument("--query", type=int, default=200)
    ap.add_argument("--train", type=int, default=30)
    ap.add_argument("--memory", type=int, default=3)
    a = ap.parse_args()
    m = Meter(a.device)
    m.enter(6)
    print("query %.9f %d %.9f" % timed(m, a.query, lambda: m.exchange(10, replies=1)))
    print("train %.9f %d %.9f" % timed(m, a.train, lambda: m.exchange(13, 33, 0, replies=33)))

    def fresh_link():
        # As our host's search does: a new link, with the firmware version read up front.
        m.firmware = None
        m.enter(6)
        hi, lo = m.exchange(12, replies=1)[0][1:3]
        m.firmware = ((1 if hi == 0 and lo > 0x90 else hi) << 8) | lo

    print("memory %.9f %d %.9f" % timed(m, a.memory, m.read_memory, before=fresh_link))
    m.exchange(0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
