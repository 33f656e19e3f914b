"""The exceptions of limlink.

The libraries answer a refused call with a bare false; the binding turns each
refusal into an exception whose message says what was refused and why. Every
exception derives from :class:`LimError`, and each also derives from the
built-in exception a Python programmer would catch for that kind of fault.
"""

__all__ = [
    "LimError",
    "LibraryNotFoundError",
    "FrameError",
    "InvalidArgumentError",
    "UnknownDeviceError",
    "NotInitialisedError",
    "AlreadyLiveError",
    "CalledFromCallbackError",
]


class LimError(Exception):
    """Base of every exception limlink raises."""


class LibraryNotFoundError(LimError, OSError):
    """Gearlink or Gearscout could not be loaded; the message lists where it looked."""


class FrameError(LimError, ValueError):
    """Bytes that are not one whole LIM frame (too short, no magic, wrong check word)."""


class InvalidArgumentError(LimError, ValueError):
    """An argument the library would refuse: a bad address, port, id, frame or record."""


class UnknownDeviceError(LimError, LookupError):
    """A device id that is not open."""


class NoRoomError(LimError, RuntimeError):
    """A frame the library cannot hold now: what may wait for the device, or
    the host's memory budget, is spent, or memory was refused. Later, or with
    a larger budget (:meth:`Gearlink.set_memory_budget`), it may fit."""


class NotInitialisedError(LimError, RuntimeError):
    """A call on a Gearlink that is not initialised, or a Gearscout that is not open."""


class AlreadyLiveError(LimError, RuntimeError):
    """A second Gearlink (or Gearscout) while one is live in this process.

    Each library holds one state per process: initialising it again would
    silently close the devices of the first object.
    """


class CalledFromCallbackError(LimError, RuntimeError):
    """A call that must wait for the library's callback thread, made from that thread."""
