"""What the binding binds on each platform, checked without that platform:
the export names against the Windows export lists of the sources, and the
library lookup order."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

import limlink
from limlink import _native

REPO = Path(__file__).resolve().parents[3]


def _def_exports(path: Path) -> set:
    """The names in a .def file's export table (right of "==" when given)."""
    names = set()
    for line in path.read_text().split("EXPORTS", 1)[1].splitlines():
        line = line.split(";", 1)[0].strip()
        if line:
            names.add(line.split("==")[-1].strip())
    return names


@pytest.mark.parametrize(
    "def_file, exports, stdcall",
    [
        ("gearlink/Gearlink.def", {**_native.GEARLINK_EXPORTS, **_native.GEARLINK_OPTIONAL_EXPORTS}, True),
        ("gearlink/Gearlink64.def", {**_native.GEARLINK_EXPORTS, **_native.GEARLINK_OPTIONAL_EXPORTS}, False),
        ("gearscout/Gearscout.def", {**_native.GEARSCOUT_EXPORTS, **_native.GEARSCOUT_OPTIONAL_EXPORTS}, True),
        ("gearscout/Gearscout64.def", {**_native.GEARSCOUT_EXPORTS, **_native.GEARSCOUT_OPTIONAL_EXPORTS},
         False),
    ],
)
def test_bound_names_are_the_dlls_exports(def_file: str, exports: dict, stdcall: bool) -> None:
    path = REPO / def_file
    if not path.is_file():
        pytest.skip(f"{def_file} is not beside the tests (an installed copy)")
    convention = _native.Convention(stdcall=stdcall)
    bound = {convention.symbol(name, argument_bytes) for name, (_, _, argument_bytes) in exports.items()}
    assert bound == _def_exports(path)


def test_stdcall_only_for_32_bit_windows() -> None:
    assert _native.convention_of("win32", 4).stdcall
    assert not _native.convention_of("win32", 8).stdcall
    assert not _native.convention_of("linux", 4).stdcall
    assert not _native.convention_of("linux", 8).stdcall


def test_argument_bytes_follow_the_c_signatures() -> None:
    # On 32-bit Windows every argument is 4 bytes: the decoration is 4 per argument.
    for exports in (_native.GEARLINK_EXPORTS, _native.GEARSCOUT_EXPORTS):
        for name, (_, arguments, argument_bytes) in exports.items():
            assert argument_bytes == 4 * len(arguments), name


def test_lookup_order(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("LIMLINK_GEARLINK", str(tmp_path / "from-env.so"))
    explicit = _native._candidates("Gearlink", tmp_path / "given.so")
    assert explicit == [(str(tmp_path / "given.so"), "library argument")]
    # A folder names the platform's file in it.
    assert _native._candidates("Gearlink", tmp_path)[0][0] == str(tmp_path / "libGearlink.so.1")
    assert _native._candidates("Gearlink", None) == [(str(tmp_path / "from-env.so"), "LIMLINK_GEARLINK")]
    monkeypatch.delenv("LIMLINK_GEARLINK")
    assert _native._candidates("Gearlink", None)[0] == ("libGearlink.so.1", "system")


def test_a_relative_variable_holds_across_a_change_of_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "lib").mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("LIMLINK_GEARLINK", "lib")
    # As the variable stood when limlink was imported here.
    monkeypatch.setitem(_native._VARIABLES_AT_IMPORT, "LIMLINK_GEARLINK", ("lib", str(tmp_path / "lib")))
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert _native._candidates("Gearlink", None) == [(str(tmp_path / "lib" / "libGearlink.so.1"), "LIMLINK_GEARLINK")]
    # A value the host set later is its own, taken from where it is now.
    monkeypatch.setenv("LIMLINK_GEARLINK", "other.so")
    assert _native._candidates("Gearlink", None)[0][0] == str(tmp_path / "elsewhere" / "other.so")


def test_a_missing_library_says_where_it_looked(tmp_path: Path) -> None:
    missing = tmp_path / "nowhere" / "libGearscout.so.1"
    with pytest.raises(limlink.LibraryNotFoundError, match=re.escape(str(missing))):
        _native.load("GearscoutProbe", _native.GEARSCOUT_EXPORTS, missing)


@pytest.mark.needs_build
def test_a_second_copy_of_a_loaded_library_is_refused(tmp_path: Path) -> None:
    limlink.Gearlink()  # loads the library under test
    with pytest.raises(limlink.LimError, match="Gearlink is already loaded from"):
        limlink.Gearlink(library=tmp_path / "another" / "libGearlink.so.1")
