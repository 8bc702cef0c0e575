"""The exceptions zudrvnet raises, one class per error kind of the library."""


class Error(Exception):
    """Every error of zudrvnet; ``kind`` is the library's name for it ("timeout", "link_lost", ...)."""

    kind = "error"


class OpenError(Error):
    """The device could not be opened."""


class NoDevice(OpenError, FileNotFoundError):
    kind = "no_device"


class AccessDenied(OpenError, PermissionError):
    kind = "access_denied"


class Busy(OpenError):
    kind = "busy"


class NotADevice(OpenError):
    kind = "not_a_device"


class CannotOpen(OpenError):
    kind = "cannot_open"


class NoMeter(Error):
    """No meter answered where the search looked."""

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
    kind = "timeout"


class Refused(CommunicationError):
    kind = "refused"


class BadReply(CommunicationError):
    kind = "bad_reply"


class PortError(CommunicationError):
    kind = "port_error"


class OutOfRange(Error, ValueError):
    """A value the meter cannot take; nothing was sent."""

    kind = "out_of_range"


class NotSupported(Error):
    kind = "not_supported"


class NoResult(Error):
    """The meter holds no valid result of that kind."""

    kind = "no_result"


class MemoryReadError(Error):
    """Reading the memory failed part way; ``cells`` holds those read before, ``cause`` the failure."""

    def __init__(self, cause, cells):
        super().__init__(str(cause))
        self.cause = cause
        self.cells = cells
        self.kind = cause.kind


_BY_KIND = {
    c.kind: c
    for c in (NoDevice, AccessDenied, Busy, NotADevice, CannotOpen, NoMeter, NoLink, LinkLost, Timeout,
              Refused, BadReply, PortError, OutOfRange, NotSupported, NoResult)
}


def class_for(kind):
    """The exception class of an error kind (used by the extension module)."""
    return _BY_KIND.get(kind, Error)
