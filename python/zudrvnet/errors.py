"""The exceptions zudrvnet raises: one tree under ``Error``, one class per error kind of the library.

    Error
    ├── OpenError
    │   ├── NoDevice (also FileNotFoundError)
    │   ├── AccessDenied (also PermissionError)
    │   ├── Busy
    │   ├── NotADevice
    │   └── CannotOpen
    ├── NoMeter
    ├── NoLink
    ├── LinkLost
    ├── CommunicationError
    │   ├── Timeout (also TimeoutError)
    │   ├── Refused
    │   ├── BadReply
    │   └── PortError
    ├── OutOfRange (also ValueError)
    ├── NotSupported
    ├── NoResult
    └── MemoryReadError

A memory listing that stops short raises the class of its kind and ``MemoryReadError`` at once:
``except LinkLost`` catches a lost link during ``Meter.memory()``, and ``e.cells`` holds the cells
read before it.
"""

from __future__ import annotations

# typing costs more to import than this module: only type checkers read it.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .records import MemoryCell
else:
    Any = object


class Error(Exception):
    """Every error of zudrvnet; ``kind`` is the library's name for it ("timeout", "link_lost", ...)."""

    kind: str = "error"


class OpenError(Error):
    """The device could not be opened."""


class NoDevice(OpenError, FileNotFoundError):
    """Nothing is at that path, or the path names no device at all."""

    kind = "no_device"


class AccessDenied(OpenError, PermissionError):
    """No permission to open the device."""

    kind = "access_denied"


class Busy(OpenError):
    """Another program (or another Meter) holds the device."""

    kind = "busy"


class NotADevice(OpenError):
    """The path is not a serial device."""

    kind = "not_a_device"


class CannotOpen(OpenError):
    """The device could not be opened for another reason."""

    kind = "cannot_open"


class NoMeter(Error):
    """No meter answered where the search looked; the message names where that was."""

    kind = "no_meter"


class NoLink(Error):
    """No meter is linked (closed, or never found)."""

    kind = "no_link"


class LinkLost(Error):
    """The meter stopped answering and the link closed; find it again."""

    kind = "link_lost"


class CommunicationError(Error):
    """The meter is there but did not answer a command properly."""


class Timeout(CommunicationError, TimeoutError):
    """The meter did not acknowledge or answer within the wait time."""

    kind = "timeout"


class Refused(CommunicationError):
    """The meter answered, but not to the command."""

    kind = "refused"


class BadReply(CommunicationError):
    """A reply arrived with a wrong checksum."""

    kind = "bad_reply"


class PortError(CommunicationError):
    """The port failed a read or a write."""

    kind = "port_error"


class OutOfRange(Error, ValueError):
    """A value the meter cannot take; nothing was sent."""

    kind = "out_of_range"


class NotSupported(Error):
    """This meter has no such function."""

    kind = "not_supported"


class NoResult(Error):
    """The meter holds no valid result of that kind."""

    kind = "no_result"


class MemoryReadError(Error):
    """Reading the memory stopped part way. The exception is also of its kind's class (``LinkLost``
    for a lost link); ``cells`` holds the cells read before, ``count`` the cells the meter says it
    holds (None when even that could not be read)."""

    def __init__(self, message: str = "", cells: list[MemoryCell] | None = None,
                 count: int | None = None) -> None:
        super().__init__(message)
        self.cells: list[MemoryCell] = [] if cells is None else cells
        self.count = count

    @property
    def cause(self) -> MemoryReadError:
        """The error itself, which is of its kind's class (kept for code written when it was not)."""
        return self

    def __reduce__(self) -> tuple[Any, ...]:
        # The class of a kind is made here, so pickle finds it through memory_error.
        return memory_error, (self.kind, str(self), self.cells, self.count)


_BY_KIND: dict[str, type[Error]] = {
    c.kind: c
    for c in (NoDevice, AccessDenied, Busy, NotADevice, CannotOpen, NoMeter, NoLink, LinkLost, Timeout,
              Refused, BadReply, PortError, OutOfRange, NotSupported, NoResult)
}

_MEMORY_BY_KIND: dict[str, type[MemoryReadError]] = {
    # Named as its kind, so a traceback reads "zudrvnet.errors.LinkLost: ...".
    kind: type(c.__name__, (MemoryReadError, c), {"__module__": __name__, "__doc__": MemoryReadError.__doc__})
    for kind, c in _BY_KIND.items()
}


def class_for(kind: str) -> type[Error]:
    """The exception class of an error kind (used by the extension module)."""
    return _BY_KIND.get(kind, Error)


def memory_error(kind: str, message: str, cells: list[MemoryCell], count: int | None) -> MemoryReadError:
    """The error of a memory listing that stopped short: of ``kind``'s class and a MemoryReadError."""
    # The message alone goes to the constructor: an OSError subclass (Timeout) reads more as errno.
    e = _MEMORY_BY_KIND.get(kind, MemoryReadError)(message)
    e.cells = cells
    e.count = count
    return e
