"""zudrvnet: the hand-held fibre-optic power meter from Python, over the ZUDrvNet library.

    import zudrvnet
    with zudrvnet.simulate() as sim, zudrvnet.Meter.open(sim.device) as m:
        print(m.identity(), m.power())

Every call that waits on the meter releases the GIL. Failures raise a subclass of
``zudrvnet.Error`` (``LinkLost``, ``Timeout``, ``Busy``, ...; the tree is in ``zudrvnet.errors``);
no failure is ever returned as a reading. A value of the wrong type raises TypeError, one out of the
meter's range OutOfRange, and nothing is sent.
"""

from __future__ import annotations

import atexit
import math
import numbers
import os
import time
from _weakrefset import WeakSet  # weakref.WeakSet itself, without importing weakref
from datetime import datetime, timedelta

from . import _zudrvnet
from .errors import (AccessDenied, BadReply, Busy, CannotOpen, CommunicationError, Error, LinkLost,
                     MemoryReadError, NoDevice, NoLink, NoMeter, NoResult, NotADevice, NotSupported,
                     OpenError, OutOfRange, PortError, Refused, Timeout, memory_error)
from .records import (Identity, LogSummary, MemoryCell, OneWayResult, Reading, StoredWavelength, TwoWayData,
                      TwoWayInfo, WatchRow, firmware_text)

# typing costs more to import than the rest of the package: type checkers see it here.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from typing import Any, TypeVar


    _M = TypeVar("_M", bound="Meter")
    _S = TypeVar("_S", bound="Simulator")
else:
    # What typing.get_type_hints() finds for these names at run time (for _M and _S see below).
    from _collections_abc import Callable, Iterator  # collections.abc's, loaded with the interpreter
    Any = object

__all__ = [
    "Meter", "Simulator", "simulate", "Subscription", "Statistics", "LogSummary",
    "Identity", "MemoryCell", "OneWayResult", "Reading", "StoredWavelength", "TwoWayData", "TwoWayInfo", "WatchRow",
    "Error", "OpenError", "NoDevice", "AccessDenied", "Busy", "NotADevice", "CannotOpen", "NoMeter", "NoLink",
    "LinkLost", "CommunicationError", "Timeout", "Refused", "BadReply", "PortError", "OutOfRange",
    "NotSupported", "NoResult", "MemoryReadError",
]

Subscription = _zudrvnet.Subscription

def _type_name(v: object) -> str:
    return type(v).__name__


# The library takes C++ types, which would turn True into 1, "off" into on and 1.5 into 1: each
# value is checked here first, and its range then by the library, as for a C++ host.
def _number(what: str, v: object) -> float:
    if isinstance(v, bool) or not isinstance(v, numbers.Real):
        raise TypeError(f"{what} must be a number, not {_type_name(v)}")
    if isinstance(v, int) and abs(v) > 2**1023:  # beyond a double: out of every range
        return math.inf if v > 0 else -math.inf
    return float(v)


def _flag(what: str, v: object) -> bool:
    if not isinstance(v, bool):
        raise TypeError(f"{what} must be True or False, not {_type_name(v)}")
    return v


def _whole(what: str, v: object) -> int:
    if isinstance(v, bool) or not isinstance(v, numbers.Real):
        raise TypeError(f"{what} must be a whole number, not {_type_name(v)}")
    if isinstance(v, numbers.Integral):
        return int(v)
    if not float(v).is_integer():
        raise TypeError(f"{what} must be a whole number, not {v!r}")
    return int(v)


def _interval(what: str, seconds: object) -> timedelta:
    s = _number(what, seconds)
    try:
        if not math.isnan(s):
            return timedelta(seconds=s)
    except OverflowError:
        pass
    raise OutOfRange(f"{what} {seconds!r}: at least 1 ms")


# Meters still open when the interpreter exits are closed first, so that no tick of the library's
# timer thread waits for an interpreter that is going away.
_open_meters: "WeakSet[Meter]" = WeakSet()


@atexit.register
def _close_all() -> None:
    for m in list(_open_meters):
        m.close()


def _cell(d: dict[str, Any]) -> MemoryCell:
    fields = dict(d)
    fields["wavelengths"] = [StoredWavelength(**w) for w in d["wavelengths"]]
    return MemoryCell(**fields)


class Meter:
    """A linked meter. Use ``Meter.find()`` or ``Meter.open(device)``; close it (or use ``with``).

    Each call exchanges with the meter and raises a ``zudrvnet.Error`` when that fails. Calls from
    several threads are served one at a time."""

    def __init__(self, native: _zudrvnet.Meter) -> None:
        """Wraps a linked native meter; hosts use ``find`` or ``open``."""
        if not isinstance(native, _zudrvnet.Meter):
            # Meter("/dev/ttyUSB0") as pyserial opens a port: told here, not by every later call.
            raise TypeError(f"Meter({native!r}): open a meter with zudrvnet.Meter.open(device) "
                            "or zudrvnet.Meter.find()")
        self._m = native
        _open_meters.add(self)

    @classmethod
    def find(cls: type[_M]) -> _M:
        """Searches the serial ports 1 to 15 and 0 at 9600 baud; NoMeter when none answers."""
        return cls(_zudrvnet.Meter.find())

    @classmethod
    def open(cls: type[_M], device: str | os.PathLike[str] | bytes) -> _M:
        """The meter on one device: a serial device like "/dev/ttyUSB0", or a network serial server
        (``tcp://host:port``, ``rfc2217://host:port``). Raises an OpenError when the device cannot be
        opened (NoDevice for a path with a NUL byte, which names no device), NoMeter when nothing
        answers there."""
        if isinstance(device, bytes):
            path = os.fsdecode(device)
        elif isinstance(device, (str, os.PathLike)):
            path = os.fspath(device)
        else:
            raise TypeError(f"device must be a path, not {_type_name(device)}")
        if not isinstance(path, str):  # a PathLike that gives bytes
            path = os.fsdecode(path)
        return cls(_zudrvnet.Meter.open(path))

    def close(self) -> None:
        """Unlinks and lets the device go; waits for a tick callback under way. Closing twice is fine."""
        self._m.close()

    def __enter__(self: _M) -> _M:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def linked(self) -> bool:
        """Whether the link is open (False once lost or closed)."""
        return self._m.linked()

    @property
    def where(self) -> str:
        """Where the meter was found: "serial port 1 (/dev/ttyUSB0)" or the device path."""
        return self._m.where()

    def identity(self) -> Identity:
        """Instrument type, serial number, firmware version and return-loss support."""
        d = self._m.identity()
        number = int(d.pop("firmware_version"))
        return Identity(firmware_version=firmware_text(number), firmware_number=number, **d)

    # Live values.
    def power(self) -> Reading:
        """The optical power, in dBm."""
        return self._m.power()

    def return_loss(self) -> Reading:
        """The return-loss reading, in dB; NotSupported on a meter without return loss."""
        return self._m.return_loss()

    def wavelength(self) -> float:
        """The wavelength the meter measures at, in nm."""
        return self._m.wavelength()

    def wavelengths(self) -> list[float]:
        """The wavelengths the meter measures at, in nm."""
        return self._m.wavelengths()

    def set_wavelength(self, nm: float) -> None:
        """Measures at ``nm``; OutOfRange for a wavelength the meter does not take."""
        self._m.set_wavelength(_number("wavelength", nm))

    def wavelength_up(self) -> None:
        """Steps to the next wavelength of the meter."""
        self._m.wavelength_up()

    def wavelength_down(self) -> None:
        """Steps to the previous wavelength of the meter."""
        self._m.wavelength_down()

    def reference(self) -> Reading:
        """The reference level, in dBm, as a Reading like ``power()``."""
        return self._m.reference()

    def set_reference(self, dbm: float) -> None:
        """Sets the reference level; OutOfRange beyond -99.99 to 99.99 dBm."""
        self._m.set_reference(_number("reference", dbm))

    def relative_mode(self) -> bool:
        """Whether the meter shows power relative to the reference."""
        return self._m.relative_mode()

    def set_relative_mode(self, on: bool) -> None:
        """Turns relative mode on or off (``on`` is True or False)."""
        self._m.set_relative_mode(_flag("on", on))

    def hold(self) -> bool:
        """Whether the display is held."""
        return self._m.hold()

    def set_hold(self, on: bool) -> None:
        """Holds the display or lets it go (``on`` is True or False)."""
        self._m.set_hold(_flag("on", on))

    def tone(self) -> float | None:
        """The detected tone, or None when none is detected."""
        return self._m.tone()

    def autotest_mode(self) -> bool:
        """Whether the meter is in auto-test mode."""
        return self._m.autotest_mode()

    def two_way_autotest_mode(self) -> bool:
        """Whether the meter is in two-way auto-test mode."""
        return self._m.two_way_autotest_mode()

    def sources(self) -> list[float]:
        """Light-source wavelengths in nm, device 1 first."""
        return self._m.sources()

    def current_source(self) -> int | None:
        """The light-source device in use (1 first), or None when none is on."""
        return self._m.current_source()

    def set_source(self, device: int) -> None:
        """Turns on light-source ``device``, 1 to the number of sources (OutOfRange otherwise)."""
        d = _whole("device", device)
        if not 0 <= d <= 255:
            # Beyond the byte the library takes, yet refused in the words of its own range check.
            raise OutOfRange(f"light source {d}: the meter has {len(self.sources())}")
        self._m.set_source(d)

    def return_loss_supported(self) -> bool:
        """Whether the meter has a return-loss function."""
        return self._m.return_loss_supported()

    def return_loss_mode(self) -> bool:
        """Whether return-loss mode is on."""
        return self._m.return_loss_mode()

    def set_return_loss_mode(self, on: bool) -> None:
        """Turns return-loss mode on or off; NotSupported to turn it on without the function."""
        self._m.set_return_loss_mode(_flag("on", on))

    # Stored results.
    def memory_count(self) -> int:
        """The number of memory cells the meter holds."""
        return self._m.memory_count()

    def memory(self, progress: Callable[[int, int], object] | None = None) -> list[MemoryCell]:
        """Every memory cell as a MemoryCell; ``progress(done, total)`` after each cell. A cell that
        fails on its own is a "failed" row and the listing goes on. A failure of the link stops
        it: the error raised is of its kind's class (LinkLost for a lost link) and a
        MemoryReadError, with the cells read before it in ``cells`` and the meter's count in ``count``
        (None when even that could not be read)."""
        cells, count, kind, message = self._m.memory(progress)
        records = [_cell(c) for c in cells]
        if kind is not None:
            raise memory_error(kind, message or "", records, count)
        return records

    # Auto-test results.
    def autotest_one_way(self) -> OneWayResult:
        """The one-way auto-test result; NoResult when the meter holds none."""
        return OneWayResult(**self._m.autotest_one_way())

    def autotest_two_way_info(self, wavelength_number: int = 1) -> TwoWayInfo:
        """The two-way auto test's settings at one wavelength (1 first); NoResult when none is held."""
        return TwoWayInfo(**self._m.autotest_two_way_info(_whole("wavelength_number", wavelength_number)))

    def autotest_two_way_data(self, wavelength_number: int = 1, wait_for_new: bool = False) -> TwoWayData:
        """The two-way auto test's readings at one wavelength; with ``wait_for_new`` it waits (up to
        about 12 s) for a reading newer than the one held."""
        return TwoWayData(**self._m.autotest_two_way_data(_whole("wavelength_number", wavelength_number),
                                                          _flag("wait_for_new", wait_for_new)))

    # Ticks and the lost link. Callbacks run on the library's timer thread with the GIL taken.
    def start_ticks(self, interval: float = 0.5) -> None:
        """Ticks every ``interval`` seconds (from 1 ms) while the link holds; see ``on_tick``."""
        self._m.start_ticks(_interval("tick interval", interval))

    def stop_ticks(self) -> None:
        """Stops the ticks."""
        self._m.stop_ticks()

    def on_tick(self, callback: Callable[[int, datetime], object]) -> Subscription:
        """``callback(seq, time)`` on every tick, until the returned Subscription is cancelled or dropped."""
        return self._m.on_tick(callback)

    def on_lost(self, callback: Callable[[], object]) -> Subscription:
        """``callback()`` when the link is lost, until the returned Subscription is cancelled or dropped."""
        return self._m.on_lost(callback)

    def watch(self, interval: float = 0.5, count: int = 0) -> Iterator[WatchRow]:
        """Yields a WatchRow per tick, ``count`` of them (0: until the loop stops); a row whose
        reading failed comes with None values. Raises LinkLost after the last row of a lost link."""
        every = _interval("watch interval", interval)
        rows = _whole("count", count)
        if not 0 <= rows < 2**32:
            raise OutOfRange(f"watch count {rows}: 0 (no end) to {2**32 - 1}")
        return self._watch(every, rows)

    def log(self, statistics: "Statistics", interval: float = 0.5, count: int = 0) -> Iterator[WatchRow]:
        """As watch, and every row goes into ``statistics`` as it is yielded: its power, or a failed
        reading when it has none. ``statistics.summary()`` gives the numbers zumeter log shows."""
        for row in self.watch(interval, count):
            statistics.add_row(row)
            yield row

    def _watch(self, interval: timedelta, count: int) -> Iterator[WatchRow]:
        start = time.monotonic()  # the clock the library stamps rows with
        w = _zudrvnet.Watch(self._m, interval, count)
        try:
            while True:
                row = w.next(timedelta(milliseconds=100))
                if row is None:
                    if w.ended():
                        break
                    continue
                yield WatchRow(row["seq"], row["time"], round(row["monotonic"] - start, 3),
                               row["power_dbm"], row["wavelength_nm"], row["reference_dbm"], row["errors"])
            w.raise_error()
        finally:
            w.stop()


if not TYPE_CHECKING:
    _M = Meter


class Statistics:
    """Running statistics of power readings in constant memory, as zumeter log keeps them: computed in
    linear power (mW = 10^(dBm/10)), the standard deviation by Welford's method, the drift from the
    least-squares line over time and power."""

    def __init__(self) -> None:
        self._s = _zudrvnet.Statistics()

    def add(self, seconds: float, dbm: float) -> None:
        """A reading of ``dbm`` taken ``seconds`` after any fixed origin."""
        self._s.add(_number("seconds", seconds), _number("dbm", dbm))

    def add_failed(self) -> None:
        """A reading that failed: counted, never a number."""
        self._s.add_failed()

    def add_row(self, row: WatchRow) -> None:
        """A watch row: its power at its time, or a failed reading."""
        if row.power_dbm is None:
            self.add_failed()
        else:
            self.add(row.time_s, row.power_dbm)

    def summary(self, unit: str = "dBm") -> LogSummary:
        """The statistics so far, in dBm, mW or uW."""
        if not isinstance(unit, str):
            raise OutOfRange(f"unit {unit!r}: dBm, mW or uW")
        return LogSummary(**self._s.summary(unit))


class Simulator:
    """The instrument simulator on a pseudo-terminal, in this process; ``device`` is its path."""

    def __init__(self, paced: bool = False) -> None:
        """Starts it; with ``paced`` it sends its bytes at 9600 baud like the real meter."""
        self._sim = _zudrvnet.Simulator(_flag("paced", paced))

    @property
    def device(self) -> str:
        """The pseudo-terminal to open the simulated meter on."""
        return self._sim.device

    def unplug(self, gone: bool = True) -> None:
        """The simulated meter falls silent (or answers again with gone=False)."""
        self._sim.unplug(_flag("gone", gone))

    def close(self) -> None:
        """Stops the simulator and closes its pseudo-terminal."""
        self._sim.close()

    def __enter__(self: _S) -> _S:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


if not TYPE_CHECKING:
    _S = Simulator


def simulate(paced: bool = False) -> Simulator:
    """Starts the simulator; with ``paced`` it sends its bytes at 9600 baud like the real meter."""
    return Simulator(paced)
