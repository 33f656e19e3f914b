"""Finding and binding the two shared libraries.

Where a library is looked for, first match wins:

1. the ``library`` argument (a file, or a folder holding the platform's file);
2. the environment variable ``LIMLINK_GEARLINK`` or ``LIMLINK_GEARSCOUT``
   (the same); a relative path is taken from the folder the process was in
   when limlink was imported, so a later ``os.chdir`` does not break it;
3. the system's own search: ``libGearlink.so.1`` through the dynamic loader
   on Linux (``LD_LIBRARY_PATH``, the ldconfig cache), ``Gearlink.dll`` on
   Windows (the folders of ``os.add_dll_directory``, the application's
   folder, System32, then ``PATH``).

32-bit Windows builds export stdcall functions under decorated names
(``_SendLIM@12``) and call back in stdcall; everywhere else, 64-bit Windows
included, there is one C calling convention and the names are plain.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from .errors import LibraryNotFoundError, LimError

PathLike = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class Convention:
    """How a platform's build of the libraries is called."""

    stdcall: bool

    def symbol(self, name: str, argument_bytes: int) -> str:
        """The name of an export in the library's export table."""
        return f"_{name}@{argument_bytes}" if self.stdcall else name


def convention_of(platform: str = sys.platform, pointer_size: int = struct.calcsize("P")) -> Convention:
    """The calling convention of the libraries built for ``platform`` at that width."""
    return Convention(stdcall=platform == "win32" and pointer_size == 4)


CONVENTION = convention_of()

if CONVENTION.stdcall:  # pragma: no cover - 32-bit Windows only
    _FUNCTYPE = ctypes.WINFUNCTYPE
    _Loader: Callable[..., Any] = ctypes.WinDLL
else:
    _FUNCTYPE = ctypes.CFUNCTYPE
    _Loader = ctypes.CDLL

_u32, _i32, _ptr = ctypes.c_uint32, ctypes.c_int32, ctypes.c_void_p

# void (deviceId, type, frame, length, user)
GearlinkDataCallback = _FUNCTYPE(None, _i32, _u32, _ptr, _u32, _ptr)
# void (deviceId, code, address, port, user)
GearlinkStatusCallback = _FUNCTYPE(None, _i32, _i32, _ptr, _i32, _ptr)
# void (type, frame, length, user)
GearscoutCallback = _FUNCTYPE(None, _u32, _ptr, _u32, _ptr)


class GearlinkFrameRef(ctypes.Structure):
    """``GearlinkFrameRef`` of gearlink.h: one frame of a batch (16 bytes in a
    32-bit process, 24 in a 64-bit one)."""

    _fields_ = [("deviceId", _i32), ("type", _u32), ("frame", _ptr), ("length", _u32)]


# void (const GearlinkFrameRef* frames, count, user); the array goes as an
# address, read in one piece rather than a ctypes object per frame.
GearlinkBatchCallback = _FUNCTYPE(None, _ptr, _u32, _ptr)



class LimLogLine(ctypes.Structure):
    """``LimLogLine`` of lim_api.h: it grows only at its end (``size``)."""

    _fields_ = [
        ("size", _u32),
        ("level", _i32),
        ("deviceId", _i32),
        ("port", _i32),
        ("address", ctypes.c_char_p),
        ("text", ctypes.c_char_p),
    ]


# void (const LimLogLine* line, user)
LimLogCallback = _FUNCTYPE(None, ctypes.POINTER(LimLogLine), _ptr)

# name: (result, argument types, argument bytes on 32-bit Windows)
Signature = Tuple[Any, Sequence[Any], int]
GEARLINK_EXPORTS: Dict[str, Signature] = {
    "GetGearlinkVersion": (_i32, (), 0),
    "GearlinkInit": (ctypes.c_bool, (_ptr, GearlinkDataCallback, GearlinkStatusCallback), 12),
    "GearlinkDestory": (ctypes.c_bool, (), 0),
    "OpenGearlink": (ctypes.c_bool, (_i32, ctypes.c_char_p, _i32), 12),
    "CloseGearlink": (ctypes.c_bool, (_i32,), 4),
    "SendLIM": (ctypes.c_bool, (_i32, ctypes.c_char_p, _i32), 12),
}
# The documented additions, bound with Library.optional: Gearlink has the
# counters from version 1005 on, the log and the memory budget from 1006 and
# the batch callback from 1007, Gearscout the counters from 1003 and the log
# from 1004.
GEARLINK_OPTIONAL_EXPORTS: Dict[str, Signature] = {
    "GearlinkGetStats": (ctypes.c_bool, (_i32, _ptr, _u32), 12),
    "GearlinkSetLog": (ctypes.c_bool, (LimLogCallback, _ptr, _i32), 12),
    "GearlinkSetBudget": (ctypes.c_bool, (_ptr,), 4),
    "GearlinkSetBatchCallback": (ctypes.c_bool, (GearlinkBatchCallback, _u32), 8),
}
GEARSCOUT_OPTIONAL_EXPORTS: Dict[str, Signature] = {
    "GearscoutGetStats": (ctypes.c_bool, (_ptr, _u32), 8),
    "GearscoutSetLog": (ctypes.c_bool, (LimLogCallback, _ptr, _i32), 12),
}
GEARSCOUT_EXPORTS: Dict[str, Signature] = {
    "GetGearscoutVersion": (_i32, (), 0),
    "OpenGearscout": (ctypes.c_bool, (_ptr, GearscoutCallback), 8),
    "CloseGearscout": (ctypes.c_bool, (), 0),
    "BroadcastLim": (ctypes.c_bool, (ctypes.c_char_p, _i32), 8),
    "BroadcastLim_Ext": (ctypes.c_bool, (), 0),
    "BroadcastLim_SetLDBCONFIG": (ctypes.c_bool, (ctypes.c_char_p, ctypes.c_char_p), 8),
}


def file_name(name: str, platform: str = sys.platform) -> str:
    """The file the system's search looks for: ``Gearlink`` gives ``libGearlink.so.1``."""
    if platform == "win32":
        return f"{name}.dll"
    if platform == "darwin":
        return f"lib{name}.1.dylib"
    return f"lib{name}.so.1"


def environment_variable(name: str) -> str:
    """``Gearlink`` gives ``LIMLINK_GEARLINK``."""
    return f"LIMLINK_{name.upper()}"


class Library:
    """One loaded library with its exports bound to their C signatures."""

    def __init__(self, name: str, handle: Any, path: str, exports: Dict[str, Signature]) -> None:
        self.name = name
        self.path = path
        self._handle = handle
        for export, (result, arguments, argument_bytes) in exports.items():
            function = _bind(handle, export, argument_bytes)
            function.restype = result
            function.argtypes = list(arguments)
            setattr(self, export, function)

    def optional(self, export: str, signature: Signature) -> Any:
        """An export that older versions lack, bound at its first use; None
        when this library does not have it."""
        cache = self.__dict__.setdefault("_optional", {})
        if export not in cache:
            result, arguments, argument_bytes = signature
            try:
                function = _bind(self._handle, export, argument_bytes)
            except AttributeError:
                function = None
            else:
                function.restype = result
                function.argtypes = list(arguments)
            cache[export] = function
        return cache[export]

    def __getattr__(self, export: str) -> Any:  # for type checkers: exports are set in __init__
        raise AttributeError(f"{self.name} has no export {export}")


def _bind(handle: Any, export: str, argument_bytes: int) -> Any:
    symbol = CONVENTION.symbol(export, argument_bytes)
    try:
        return handle[symbol]
    except AttributeError:
        if symbol == export:
            raise
        # A DLL built with plain names on 32-bit Windows is still stdcall.
        return handle[export]


_loaded: Dict[str, Library] = {}


def load(name: str, exports: Dict[str, Signature], library: Optional[PathLike] = None) -> Library:
    """Loads ``name`` (``Gearlink`` or ``Gearscout``) as the module docstring says.

    A library is loaded once per process. Asking for another file while one is
    loaded is refused: the second copy would hold a state of its own, and the
    one-instance rule of the bindings would no longer hold.
    """
    candidates = _candidates(name, library)
    cached = _loaded.get(name)
    if cached is not None:
        path, source = candidates[0]
        if source == "system" or _same_file(cached.path, path):
            return cached
        raise LimError(f"{name} is already loaded from {cached.path}; it cannot be loaded again from {path}")
    tried = []
    for candidate, source in candidates:
        try:
            handle = _Loader(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({source}: {error})")
            continue
        lib = Library(name, handle, candidate, exports)
        _loaded[name] = lib
        return lib
    raise LibraryNotFoundError(
        f"cannot load {name}: tried " + "; ".join(tried)
        + f". Pass library=PATH, set {environment_variable(name)} to the file, or install it"
        + " where the system's loader finds it"
    )


def _candidates(name: str, library: Optional[PathLike]) -> List[Tuple[str, str]]:
    """Where to look, each with the reason, in order. An explicit path or the
    variable, when given, is the only place: a host that named a file must not
    quietly get another one."""
    variable = environment_variable(name)
    explicit = [(library, "library argument"), (_variable_path(variable), variable)]
    for path, source in explicit:
        if path:
            path = os.path.abspath(os.fspath(path))
            if os.path.isdir(path):
                path = os.path.join(path, file_name(name))
            return [(path, source)]
    found = [(file_name(name), "system")]
    if sys.platform == "win32":
        # Since Python 3.8 ctypes no longer searches PATH; find_library does.
        on_path = ctypes.util.find_library(name)
        if on_path:
            found.append((on_path, "system"))
    return found


def _absolute_now(value: Optional[str]) -> Optional[str]:
    return os.path.abspath(value) if value else value


# The variables as the process found them, made absolute against the folder
# it started in: a host that changes folder before it opens a library still
# gets the file its environment named.
_VARIABLES_AT_IMPORT = {
    variable: (os.environ.get(variable), _absolute_now(os.environ.get(variable)))
    for variable in ("LIMLINK_GEARLINK", "LIMLINK_GEARSCOUT")
}


def _variable_path(variable: str) -> Optional[str]:
    value = os.environ.get(variable)
    at_import = _VARIABLES_AT_IMPORT.get(variable)
    if at_import is not None and value == at_import[0]:
        return at_import[1]
    return value


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False
