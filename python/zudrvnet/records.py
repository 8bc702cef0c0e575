"""Values zudrvnet returns: plain dataclasses that own their data, each with ``to_dict()``."""

from __future__ import annotations

from datetime import datetime, timezone

# typing and dataclasses cost more to import than all the rest of the package. Type checkers see
# the records as the dataclasses they are; at run time each record class becomes one at its first
# use (made, or asked for its fields), the same class object before and after.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from dataclasses import dataclass, field
    from typing import Any
else:
    Any = object
    _pending: "list[type]" = []

    class _Field:
        def __init__(self, **kwargs: object) -> None:
            self.kwargs = kwargs

    def field(**kwargs: object) -> Any:
        return _Field(**kwargs)

    def dataclass(frozen: bool) -> Any:
        def later(cls: type) -> type:
            _pending.append(cls)
            return cls

        return later

    def _made() -> None:
        if not _pending:
            return
        import dataclasses

        classes = list(_pending)
        _pending.clear()
        for cls in classes:
            for name, value in list(vars(cls).items()):
                if isinstance(value, _Field):
                    setattr(cls, name, dataclasses.field(**value.kwargs))
            dataclasses.dataclass(frozen=True)(cls)


class _Later(type):
    """Makes its record classes dataclasses when first used."""

    def __call__(cls, *args: Any, **kwargs: Any) -> Any:
        if not TYPE_CHECKING:
            _made()
        return super().__call__(*args, **kwargs)

    def __getattr__(cls, name: str) -> Any:
        # Only for what the class does not have yet: dataclasses.fields(), is_dataclass().
        if name.startswith("__dataclass") and not TYPE_CHECKING and _pending:
            _made()
            return getattr(cls, name)
        raise AttributeError(name)


def iso_utc(t: datetime) -> str:
    """``t`` as ISO 8601 text in UTC with milliseconds, as zumeter writes it: 2026-12-24T11:59:25.123Z."""
    return t.astimezone(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def _plain(v: Any) -> Any:
    if isinstance(v, datetime):
        return iso_utc(v)
    if isinstance(v, dict):
        return {k: _plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_plain(x) for x in v]
    return v


class _Record(metaclass=_Later):
    def to_dict(self) -> dict[str, Any]:
        """The record as a dict that ``json.dumps`` takes as it is: times are ISO 8601 text in UTC."""
        from dataclasses import asdict

        out: dict[str, Any] = _plain(asdict(self))
        return out


@dataclass(frozen=True)
class Reading(_Record):
    """A level with its unit and when it was taken (``time`` UTC, ``monotonic`` for intervals).

    ``float(r)`` is the value; ``str(r)`` reads "-12.34 dBm"."""

    value: float
    unit: str
    time: datetime
    monotonic: float

    def __float__(self) -> float:
        return self.value

    def __str__(self) -> str:
        return f"{self.value:.2f} {self.unit}"


def firmware_text(number: int) -> str:
    """The firmware version as the meter's display and zumeter show it: 517 is "5.17"."""
    if number <= 0:
        return "unknown"
    return f"{number // 100}.{number % 100:02d}"


@dataclass(frozen=True)
class Identity(_Record):
    """Who answered: ``firmware_version`` is the text zumeter shows ("5.17"), ``firmware_number``
    the meter's number for it (517); ``where`` is where the meter was found."""

    instrument_type: int
    serial_number: int
    firmware_version: str
    firmware_number: int
    return_loss_supported: bool
    where: str


@dataclass(frozen=True)
class StoredWavelength(_Record):
    """One wavelength of a stored result; a quantity its memory type does not hold is None, and so
    is a wavelength the cell's code marks as none."""

    wavelength_nm: float | None
    source_dbm: float | None = None
    power_dbm: float | None = None
    reference_dbm: float | None = None
    return_loss_db: float | None = None
    rl_offset_db: float | None = None
    remote_power_dbm: float | None = None
    remote_reference_dbm: float | None = None
    remote_return_loss_db: float | None = None
    remote_rl_offset_db: float | None = None


@dataclass(frozen=True)
class MemoryCell(_Record):
    """One memory location. ``state`` is "stored", "empty", "unreadable" (a memory type this library
    does not know) or "failed" (this cell could not be read while the link held: ``error`` is the
    kind, ``error_message`` says why). ``type`` is a short name ("meter", "source", "return-loss",
    "auto-test", "multi-auto-test", "bidir-auto-test"); ``modulated`` is None unless the type says."""

    index: int
    label: str
    state: str
    type: str | None
    type_name: str
    remote_serial: int | None
    modulated: bool | None
    wavelengths: list[StoredWavelength] = field(default_factory=list)
    error: str | None = None
    error_message: str | None = None


@dataclass(frozen=True)
class OneWayResult(_Record):
    """The one-way auto-test result the meter holds; ``wavelength_nm`` is None when its code marks none."""

    wavelength_nm: float | None
    source_dbm: float
    reference_dbm: float
    power_dbm: float
    remote_serial: int


@dataclass(frozen=True)
class TwoWayInfo(_Record):
    """The settings of one wavelength of a two-way auto test, this unit's and the far unit's;
    ``wavelength_nm`` is None when its code marks none."""

    wavelength_number: int
    wavelength_nm: float | None
    remote_serial: int
    local_source_dbm: float
    local_reference_dbm: float
    local_rl_offset_db: float
    remote_source_dbm: float
    remote_reference_dbm: float
    remote_rl_offset_db: float


@dataclass(frozen=True)
class TwoWayData(_Record):
    """The readings of one wavelength of a two-way auto test, this unit's and the far unit's;
    ``local_return_loss_db`` is None on a meter without return loss."""

    wavelength_number: int
    local_power_dbm: float
    remote_power_dbm: float
    local_return_loss_db: float | None
    remote_return_loss_db: float


@dataclass(frozen=True)
class WatchRow(_Record):
    """One tick of a watch. A value that could not be read is None, its error kind in ``errors``;
    ``time_s`` is the seconds since the watch began."""

    seq: int
    time: datetime
    time_s: float
    power_dbm: float | None
    wavelength_nm: float | None
    reference_dbm: float | None
    errors: dict[str, str] = field(default_factory=dict)


@dataclass(frozen=True)
class LogSummary(_Record):
    """Statistics of a log, computed in linear power and shown in ``unit`` (dBm, mW or uW); in dBm
    the standard deviation, peak to peak and drift are dB. Values are None until a reading came;
    ``failed`` readings are counted apart, never as numbers."""

    count: int
    failed: int
    last: float | None
    min: float | None
    mean: float | None
    max: float | None
    stddev: float | None
    peak_to_peak: float | None
    drift_per_hour: float | None
    unit: str
