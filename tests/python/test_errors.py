"""What the module raises for a file it cannot read, and the version it reports."""
import errno
import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import psnr

SOURCE = pathlib.Path(os.environ.get("PSNR_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
VALID = b"P5 2 1 255\nab"


def make_files(folder):
    """One path per kind of file: readable, refused, or not to be opened for a given reason."""
    (folder / "valid.pgm").write_bytes(VALID)
    (folder / "refused.pgm").write_bytes(b"P6 2 1 255\nab")
    (folder / "folder").mkdir()
    return {
        "valid": folder / "valid.pgm",
        "refused": folder / "refused.pgm",
        "missing": folder / "absent.pgm",
        "directory": folder / "folder",
        "below a file": folder / "valid.pgm" / "image.pgm",
    }


# What each kind raises: the exception type and errno (None for PGMError), or None if it reads.
EXPECTED = {
    "valid": None,
    "refused": (psnr.PGMError, None),
    "missing": (FileNotFoundError, errno.ENOENT),
    "directory": (IsADirectoryError, errno.EISDIR),
    "below a file": (NotADirectoryError, errno.ENOTDIR),
}


def check_raised(error, expected, filename):
    kind, number = expected
    assert type(error) is kind
    assert error.filename == filename
    if kind is psnr.PGMError:
        assert error.message == "PGM::readPGM: Wrong magic number"
        assert str(error) == f"PGM::readPGM: Wrong magic number: {filename!r}"  # as OSError
        assert not isinstance(error, OSError)
    else:
        assert error.errno == number
        assert error.strerror == os.strerror(number)
        assert str(error) == f"[Errno {number}] {os.strerror(number)}: {filename!r}"


@pytest.mark.parametrize("kind", sorted(EXPECTED))
@pytest.mark.parametrize("spelling", [str, os.fsencode, pathlib.Path])
def test_read_pgm_raises_by_kind_with_the_name_as_given(tmp_path, kind, spelling):
    path = spelling(make_files(tmp_path)[kind])
    if EXPECTED[kind] is None:
        assert psnr.read_pgm(path).tobytes() == b"ab"
        return
    with pytest.raises((OSError, psnr.PGMError)) as raised:
        psnr.read_pgm(path, copy=(spelling is str))  # both ways of reading, across the table
    check_raised(raised.value, EXPECTED[kind], os.fspath(path))


@pytest.mark.parametrize("test_kind", sorted(EXPECTED))
@pytest.mark.parametrize("ref_kind", sorted(EXPECTED))
def test_psnr_raises_for_the_first_file_that_fails(tmp_path, test_kind, ref_kind):
    files = make_files(tmp_path)
    test, ref = str(files[test_kind]), str(files[ref_kind])
    failing = [(EXPECTED[k], path) for k, path in [(test_kind, test), (ref_kind, ref)]
               if EXPECTED[k] is not None]
    if not failing:
        assert psnr.psnr(test, ref) == float("inf")
        return
    with pytest.raises((OSError, psnr.PGMError)) as raised:
        psnr.psnr(test, ref)
    check_raised(raised.value, *failing[0])


UNREADABLE = """
import os, sys
import psnr
if os.geteuid() == 0:  # root reads every file: read as nobody
    os.setgid(65534)
    os.setuid(65534)
try:
    psnr.read_pgm(sys.argv[1])
except PermissionError as error:
    print(error.errno, error.strerror, error.filename, sep="\\n")
"""


def test_unreadable_file_raises_permission_error(tmp_path):
    path = tmp_path / "locked.pgm"
    path.write_bytes(VALID)
    path.chmod(0)
    run = subprocess.run([sys.executable, "-c", UNREADABLE, str(path)], capture_output=True,
                         text=True, timeout=60)
    assert run.stderr == ""
    assert run.stdout == f"{errno.EACCES}\n{os.strerror(errno.EACCES)}\n{path}\n"


def test_an_array_cut_short_names_no_file(tmp_path):
    path = tmp_path / "image.pgm"
    path.write_bytes(b"P5 64 64 255\n" + bytes(range(64)) * 64)
    image = psnr.read_pgm(path)
    twin = np.array(image)
    os.truncate(path, 0)
    with pytest.raises(psnr.PGMError) as raised:
        psnr.psnr(twin, image)
    assert raised.value.filename is None
    assert raised.value.message == str(raised.value) == "PGM::readPGM: Could not read all samples"


VENDORED = """
import sys
sys.modules["psnr"] = None  # no top-level psnr to be found: the copy must not need one
import vendored.psnr
try:
    vendored.psnr.read_pgm(sys.argv[1])
except vendored.psnr.PGMError as error:
    print(type(error).__module__, error.message)
"""


def test_a_copy_imported_under_another_name_raises_its_own_error(tmp_path):
    package = tmp_path / "vendored"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(psnr.__file__, package)
    (tmp_path / "refused.pgm").write_bytes(b"P6 2 1 255\nab")
    run = subprocess.run([sys.executable, "-c", VENDORED, "refused.pgm"], capture_output=True,
                         text=True, timeout=60, cwd=tmp_path,
                         env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert run.stderr == ""
    assert run.stdout == "vendored.psnr PGM::readPGM: Wrong magic number\n"


def test_version_is_the_projects():
    cmake = (SOURCE / "CMakeLists.txt").read_text()
    assert psnr.__version__ == re.search(r"project\(psnr VERSION ([0-9.]+)", cmake).group(1)
    documented = (SOURCE / "docs/python.md").read_text()
    assert "is the project's version, `%s`" % psnr.__version__ in documented
    # The metadata of the distribution that holds this very module: a build folder's module has
    # none, and the psnr.egg-info that a wheel's build leaves in a checkout belongs to no module.
    try:
        distribution = importlib.metadata.distribution("psnr")
    except importlib.metadata.PackageNotFoundError:
        distribution = None
    module = pathlib.Path(psnr.__file__).resolve()
    if distribution is None or not any(pathlib.Path(f.locate()).resolve() == module
                                       for f in distribution.files or []):
        assert not os.environ.get("PSNR_INSTALLED")
        return
    metadata = distribution.metadata
    assert metadata["Version"] == psnr.__version__
    assert metadata["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in metadata.get_all("Classifier")
    assert metadata.get_all("Requires-Dist") == ["numpy"]
    assert any(f.name == "psnr.pyi" for f in distribution.files)
