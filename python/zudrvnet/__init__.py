"""zudrvnet: the hand-held fibre-optic power meter from Python, over the ZUDrvNet library.

    import zudrvnet
    with zudrvnet.simulate() as sim, zudrvnet.Meter.open(sim.device) as m:
        print(m.identity(), m.power())

Every call that waits on the meter releases the GIL. Failures raise a subclass of
``zudrvnet.Error`` (``LinkLost``, ``Timeout``, ``Busy``, ...); no failure is ever returned as a
reading.
"""

import atexit
import time
import weakref
from datetime import timedelta, timezone

from . import _zudrvnet
from .errors import (AccessDenied, BadReply, Busy, CannotOpen, CommunicationError, Error, LinkLost,
                     MemoryReadError, NoDevice, NoLink, NoMeter, NoResult, NotADevice, NotSupported,
                     OpenError, OutOfRange, PortError, Refused, Timeout, class_for)
from .records import (Identity, MemoryCell, OneWayResult, Reading, StoredWavelength, TwoWayData,
                      TwoWayInfo, WatchRow)

__all__ = [
    "Meter", "Simulator", "simulate", "Subscription",
    "Identity", "MemoryCell", "OneWayResult", "Reading", "StoredWavelength", "TwoWayData", "TwoWayInfo", "WatchRow",
    "Error", "OpenError", "NoDevice", "AccessDenied", "Busy", "NotADevice", "CannotOpen", "NoMeter", "NoLink",
    "LinkLost", "CommunicationError", "Timeout", "Refused", "BadReply", "PortError", "OutOfRange",
    "NotSupported", "NoResult", "MemoryReadError",
]

Subscription = _zudrvnet.Subscription


def _utc(t):
    # pybind11 hands system-clock times over as naive local datetimes.
    return t.astimezone(timezone.utc)


def _reading(d):
    return Reading(d["value"], d["unit"], _utc(d["time"]), d["monotonic"])


# Meters still open when the interpreter exits are closed first, so that no tick of the library's
# timer thread waits for an interpreter that is going away.
_open_meters = weakref.WeakSet()


@atexit.register
def _close_all():
    for m in list(_open_meters):
        m.close()


class Meter:
    """A linked meter. Use ``Meter.find()`` or ``Meter.open(device)``; close it (or use ``with``)."""

    def __init__(self, native):
        self._m = native
        _open_meters.add(self)

    @classmethod
    def find(cls):
        """USB-HID (when its ids are set), then serial ports 1..15 and 0."""
        return cls(_zudrvnet.Meter.find())

    @classmethod
    def open(cls, device):
        """The meter on one serial device, like "/dev/ttyUSB0"."""
        return cls(_zudrvnet.Meter.open(str(device)))

    def close(self):
        self._m.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def linked(self):
        return self._m.linked()

    @property
    def where(self):
        return self._m.where()

    def identity(self):
        return Identity(**self._m.identity())

    # Live values.
    def power(self):
        return _reading(self._m.power())

    def return_loss(self):
        return _reading(self._m.return_loss())

    def wavelength(self):
        return self._m.wavelength()

    def wavelengths(self):
        return self._m.wavelengths()

    def set_wavelength(self, nm):
        self._m.set_wavelength(float(nm))

    def wavelength_up(self):
        self._m.wavelength_up()

    def wavelength_down(self):
        self._m.wavelength_down()

    def reference(self):
        return self._m.reference()

    def set_reference(self, dbm):
        self._m.set_reference(float(dbm))

    def relative_mode(self):
        return self._m.relative_mode()

    def set_relative_mode(self, on):
        self._m.set_relative_mode(bool(on))

    def hold(self):
        return self._m.hold()

    def set_hold(self, on):
        self._m.set_hold(bool(on))

    def tone(self):
        """The detected tone, or None when none is detected."""
        return self._m.tone()

    def autotest_mode(self):
        return self._m.autotest_mode()

    def two_way_autotest_mode(self):
        return self._m.two_way_autotest_mode()

    def sources(self):
        """Light-source wavelengths in nm, device 1 first."""
        return self._m.sources()

    def current_source(self):
        return self._m.current_source()

    def set_source(self, device):
        self._m.set_source(int(device))

    def return_loss_supported(self):
        return self._m.return_loss_supported()

    def return_loss_mode(self):
        return self._m.return_loss_mode()

    def set_return_loss_mode(self, on):
        self._m.set_return_loss_mode(bool(on))

    # Stored results.
    def memory_count(self):
        return self._m.memory_count()

    def memory(self, progress=None):
        """Every memory cell as a MemoryCell; ``progress(done, total)`` after each cell. A failure
        part way raises MemoryReadError carrying the cells read before it."""
        cells, _count, kind, message = self._m.memory(progress)
        records = [MemoryCell(**{**c, "wavelengths": [StoredWavelength(**w) for w in c["wavelengths"]]}) for c in cells]
        if kind is not None:
            raise MemoryReadError(class_for(kind)(message), records)
        return records

    # Auto-test results.
    def autotest_one_way(self):
        return OneWayResult(**self._m.autotest_one_way())

    def autotest_two_way_info(self, wavelength_number=1):
        return TwoWayInfo(**self._m.autotest_two_way_info(wavelength_number))

    def autotest_two_way_data(self, wavelength_number=1, wait_for_new=False):
        return TwoWayData(**self._m.autotest_two_way_data(wavelength_number, wait_for_new))

    # Ticks and the lost link. Callbacks run on the library's timer thread with the GIL taken.
    def start_ticks(self, interval=0.5):
        self._m.start_ticks(timedelta(seconds=interval))

    def stop_ticks(self):
        self._m.stop_ticks()

    def on_tick(self, callback):
        """``callback(seq, time)`` on every tick, until the returned Subscription is cancelled or dropped."""
        return self._m.on_tick(lambda seq, t: callback(seq, _utc(t)))

    def on_lost(self, callback):
        """``callback()`` when the link is lost, until the returned Subscription is cancelled or dropped."""
        return self._m.on_lost(callback)

    def watch(self, interval=0.5, count=0):
        """Yields a WatchRow per tick, ``count`` of them (0: until the loop stops); a row whose
        reading failed comes with None values. Raises LinkLost after the last row of a lost link."""
        start = time.monotonic()  # the clock the library stamps rows with
        w = _zudrvnet.Watch(self._m, timedelta(seconds=interval), count)
        try:
            while True:
                row = w.next(timedelta(milliseconds=100))
                if row is None:
                    if w.ended():
                        break
                    continue
                yield WatchRow(row["seq"], _utc(row["time"]), round(row["monotonic"] - start, 3),
                               row["power_dbm"], row["wavelength_nm"], row["reference_dbm"], row["errors"])
            w.raise_error()
        finally:
            w.stop()


class Simulator:
    """The instrument simulator on a pseudo-terminal, in this process; ``device`` is its path."""

    def __init__(self, paced=False):
        self._sim = _zudrvnet.Simulator(paced)

    @property
    def device(self):
        return self._sim.device

    def unplug(self, gone=True):
        """The simulated meter falls silent (or answers again with gone=False)."""
        self._sim.unplug(gone)

    def close(self):
        self._sim.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def simulate(paced=False):
    """Starts the simulator; with ``paced`` it sends its bytes at 9600 baud like the real meter."""
    return Simulator(paced)
