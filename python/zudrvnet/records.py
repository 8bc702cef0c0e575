"""Values zudrvnet returns: plain dataclasses that own their data, each with ``to_dict()``."""

from dataclasses import asdict, dataclass, field
from datetime import datetime
from typing import List, Optional


class _Record:
    def to_dict(self):
        return asdict(self)


@dataclass(frozen=True)
class Reading(_Record):
    """A value with its unit and when it was taken (``time`` UTC, ``monotonic`` for intervals)."""

    value: float
    unit: str
    time: datetime
    monotonic: float

    def __float__(self):
        return self.value

    def __str__(self):
        return f"{self.value:.2f} {self.unit}"


@dataclass(frozen=True)
class Identity(_Record):
    instrument_type: int
    serial_number: int
    firmware_version: int  # hundreds: 517 is 5.17
    return_loss_supported: bool
    where: str


@dataclass(frozen=True)
class StoredWavelength(_Record):
    wavelength_nm: float
    source_dbm: Optional[float] = None
    power_dbm: Optional[float] = None
    reference_dbm: Optional[float] = None
    return_loss_db: Optional[float] = None
    rl_offset_db: Optional[float] = None
    remote_power_dbm: Optional[float] = None
    remote_reference_dbm: Optional[float] = None
    remote_return_loss_db: Optional[float] = None
    remote_rl_offset_db: Optional[float] = None


@dataclass(frozen=True)
class MemoryCell(_Record):
    """One memory location: ``state`` is "stored", "empty" or "unreadable"; ``type`` a short name
    ("meter", "source", "return-loss", "auto-test", "multi-auto-test", "bidir-auto-test")."""

    index: int
    label: str
    state: str
    type: Optional[str]
    type_name: str
    remote_serial: Optional[int]
    modulated: Optional[bool]
    wavelengths: List[StoredWavelength] = field(default_factory=list)


@dataclass(frozen=True)
class OneWayResult(_Record):
    wavelength_nm: float
    source_dbm: float
    reference_dbm: float
    power_dbm: float
    remote_serial: int


@dataclass(frozen=True)
class TwoWayInfo(_Record):
    wavelength_number: int
    wavelength_nm: float
    remote_serial: int
    local_source_dbm: float
    local_reference_dbm: float
    local_rl_offset_db: float
    remote_source_dbm: float
    remote_reference_dbm: float
    remote_rl_offset_db: float


@dataclass(frozen=True)
class TwoWayData(_Record):
    wavelength_number: int
    local_power_dbm: float
    remote_power_dbm: float
    local_return_loss_db: float
    remote_return_loss_db: float


@dataclass(frozen=True)
class WatchRow(_Record):
    """One tick of a watch. A value that could not be read is None, its error kind in ``errors``."""

    seq: int
    time: datetime
    time_s: float
    power_dbm: Optional[float]
    wavelength_nm: Optional[float]
    reference_dbm: Optional[float]
    errors: dict = field(default_factory=dict)
