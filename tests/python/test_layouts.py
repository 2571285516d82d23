"""Every array layout against every other, in both slots, uint8 and uint16; every dtype; every
misuse, word for word."""
import array
import ctypes
import math
import mmap
import os
import pathlib
import tempfile

import numpy as np
import pytest

import psnr

SOURCE = pathlib.Path(os.environ.get("PSNR_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
EXAMPLE = str(SOURCE / "examples" / "test.pgm")
FOLDER = tempfile.TemporaryDirectory()  # files behind the read_pgm layouts, for this module's run
_files = iter(range(10**9))


def _pgm(samples):
    path = pathlib.Path(FOLDER.name) / f"{next(_files)}.pgm"
    height, width = samples.shape
    path.write_bytes(b"P5 %d %d 255\n" % (width, height) + samples.tobytes())
    return path


def _wider(x, left, right):
    wide = np.full((x.shape[0], x.shape[1] + left + right), 77, x.dtype)
    wide[:, left:left + x.shape[1]] = x
    return wide[:, left:left + x.shape[1]]


def _spread(x, rows, columns, start=0):
    big = np.full((x.shape[0] * rows + start, x.shape[1] * columns + start), 99, x.dtype)
    big[start::rows, start::columns][:x.shape[0], :x.shape[1]] = x
    return big[start::rows, start::columns][:x.shape[0], :x.shape[1]]


def _reversed(x, rows, columns):
    r, c = (slice(None, None, -1 if rows else 1), slice(None, None, -1 if columns else 1))
    return np.ascontiguousarray(x[r, c])[r, c]


def _read_window(x):
    """A view into a mapped read_pgm array: rows strided by the wider image."""
    big = np.full((x.shape[0] + 2, x.shape[1] + 3), 55, np.uint8)
    big[1:-1, 2:-1] = x
    return psnr.read_pgm(_pgm(big))[1:-1, 2:-1]


def _read_columns(x):
    big = np.full((x.shape[0], 2 * x.shape[1]), 44, np.uint8)
    big[:, 1::2] = x
    return psnr.read_pgm(_pgm(big))[:, 1::2]


def _read_reversed(x):
    return psnr.read_pgm(_pgm(np.ascontiguousarray(x[::-1, ::-1])))[::-1, ::-1]


def _readonly(x):
    y = x.copy()
    y.flags.writeable = False
    return y


def _other_byte_order(x, columns=1):
    """The same samples in the other byte order than the machine's ('>u2' here), every columns-th."""
    big = np.full((x.shape[0], x.shape[1] * columns), 5, x.dtype.newbyteorder())
    big[:, ::columns] = x
    return big[:, ::columns]


def _unaligned(x):
    """Samples at an odd address, which no 16-bit load may take in place."""
    raw = bytearray(1 + x.nbytes)
    raw[1:] = x.tobytes()
    return np.frombuffer(raw, x.dtype, offset=1).reshape(x.shape)


_CTYPES = {np.dtype(np.uint8): ctypes.c_uint8, np.dtype(np.uint16): ctypes.c_uint16}

# name -> (builder, works for shapes with no samples, dtypes it is built for)
BOTH = (np.uint8, np.uint16)
LAYOUTS = {
    "c_contiguous": (lambda x: x.copy(), True, BOTH),
    "rows_of_a_wider_array": (lambda x: _wider(x, 5, 4), True, BOTH),
    "rows_of_a_wider_array_a[:, ::1]": (lambda x: _wider(x, 0, 3)[:, ::1], True, BOTH),
    "every_other_row": (lambda x: _spread(x, 2, 1), True, BOTH),
    "columns_strided_a[:, ::2]": (lambda x: _spread(x, 1, 2), True, BOTH),
    "rows_and_columns_strided": (lambda x: _spread(x, 3, 3, 1), True, BOTH),
    "rows_reversed_a[::-1]": (lambda x: _reversed(x, True, False), True, BOTH),
    "columns_reversed_a[:, ::-1]": (lambda x: _reversed(x, False, True), True, BOTH),
    "both_reversed": (lambda x: _reversed(x, True, True), True, BOTH),
    "fortran_order": (lambda x: np.asfortranarray(x), True, BOTH),
    "transposed_view": (lambda x: np.ascontiguousarray(x.T).T, True, BOTH),
    "read_only": (_readonly, True, BOTH),
    "memoryview": (lambda x: memoryview(x.copy()), True, BOTH),
    "memoryview_of_strided_columns": (lambda x: memoryview(_spread(x, 1, 2)), True, BOTH),
    "memoryview_cast_of_a_bytearray": (
        lambda x: memoryview(bytearray(x.tobytes())).cast(x.dtype.char, x.shape), False, BOTH),
    # ctypes arrays describe their buffer as '<B' or '<H', and its rows as an array of arrays.
    "ctypes_array": (lambda x: (_CTYPES[x.dtype] * x.shape[1] * x.shape[0]).from_buffer_copy(
        x.tobytes()), True, BOTH),
    "other_byte_order": (_other_byte_order, True, (np.uint16,)),
    "other_byte_order_columns_strided": (lambda x: _other_byte_order(x, 3), True, (np.uint16,)),
    "unaligned": (_unaligned, True, (np.uint16,)),
    "unaligned_rows_reversed": (lambda x: _unaligned(x[::-1])[::-1], True, (np.uint16,)),
    "read_pgm": (lambda x: psnr.read_pgm(_pgm(x)), False, (np.uint8,)),
    "read_pgm_copy": (lambda x: psnr.read_pgm(_pgm(x), copy=True), False, (np.uint8,)),
    "read_pgm_window": (_read_window, False, (np.uint8,)),
    "read_pgm_columns": (_read_columns, False, (np.uint8,)),
    "read_pgm_reversed": (_read_reversed, False, (np.uint8,)),
}

SHAPES = [(5, 70), (1, 33), (33, 1), (0, 4), (4, 0)]
RNG = np.random.default_rng(20261220)
TOP = {np.uint8: 255, np.uint16: 65535}
DATA = {(dtype, shape): (RNG.integers(0, TOP[dtype] + 1, shape, dtype),
                         RNG.integers(0, TOP[dtype] + 1, shape, dtype))
        for dtype in BOTH for shape in SHAPES}


def exact_sum(a, b):
    return int(((np.asarray(a, np.int64) - np.asarray(b, np.int64)) ** 2).sum())


def reference_psnr(total, count, peak=255):
    return math.inf if total == 0 else 10.0 * math.log10(peak * peak / (total / count))


# A PGM file has at least one sample: read_pgm layouts are left out of the empty shapes.
PAIRED = [(dtype, first, shape) for dtype in BOTH
          for first, (_, empty_ok, dtypes) in LAYOUTS.items() if dtype in dtypes
          for shape in SHAPES if empty_ok or shape[0] * shape[1] > 0]


@pytest.mark.parametrize("dtype,first,shape", PAIRED,
                         ids=[f"{d.__name__}-{f}-{s[0]}x{s[1]}" for d, f, s in PAIRED])
def test_each_layout_against_every_layout_in_both_slots(dtype, first, shape):
    x, y = DATA[dtype, shape]
    count = shape[0] * shape[1]
    build_first = LAYOUTS[first][0]
    # uint8 with its default peak and with one given; uint16 with the peak it needs
    peaks = [{}, {"peak": 1023}] if dtype == np.uint8 else [{"peak": 65535}, {"peak": 1023}]
    for second, (build_second, second_empty_ok, dtypes) in LAYOUTS.items():
        if (count == 0 and not second_empty_ok) or dtype not in dtypes:
            continue
        for test, ref in [(build_first(x), build_second(y)), (build_second(x), build_first(y))]:
            assert np.array_equal(np.asarray(test), x) and np.array_equal(np.asarray(ref), y)
            what = f"{first} / {second}"
            total = exact_sum(x, y)
            assert psnr.sum_squared_differences(test, ref) == total, what
            assert psnr.sum_squared_differences(ref, test) == total, what
            for peak in peaks:
                if count == 0:
                    with pytest.raises(ValueError, match="^the images hold no samples$"):
                        psnr.psnr(test, ref, **peak)
                else:
                    expected = reference_psnr(total, count, peak.get("peak", 255))
                    assert psnr.psnr(test, ref, **peak) == expected, (what, peak)
                    assert psnr.psnr(test, test, **peak) == math.inf, (what, peak)


def test_rows_broadcast_with_stride_zero():
    row = np.arange(0, 250, 10, dtype=np.uint8)
    for shape in [(1, 25), (6, 25)]:
        a = np.broadcast_to(row, shape)
        b = np.zeros(shape, np.uint8)
        assert psnr.sum_squared_differences(a, b) == exact_sum(a, b)
        assert psnr.sum_squared_differences(b, a) == exact_sum(a, b)


@pytest.mark.parametrize("dtype", BOTH, ids=lambda d: d.__name__)
def test_exact_sum_beyond_32_bits_in_every_layout_pair(dtype):
    # rows longer than the pieces a uint16 row that cannot be summed in place is gathered in
    black = np.zeros((3, 30001), dtype)
    white = np.full((3, 30001), TOP[dtype], dtype)
    total = TOP[dtype] ** 2 * 90003  # beyond 2**32
    peak = {} if dtype == np.uint8 else {"peak": 65535}
    seconds = ["c_contiguous", "rows_of_a_wider_array", "columns_reversed_a[:, ::-1]"]
    if dtype == np.uint16:
        seconds += ["other_byte_order_columns_strided", "unaligned"]
    for first in ["c_contiguous", "columns_strided_a[:, ::2]", "both_reversed", "fortran_order"]:
        for second in seconds:
            a, b = LAYOUTS[first][0](black), LAYOUTS[second][0](white)
            assert psnr.sum_squared_differences(a, b) == total, (first, second)
            assert psnr.sum_squared_differences(b, a) == total, (first, second)
            assert psnr.psnr(a, b, **peak) == 0.0
    # a last piece that is not the first: one sample more differs than the pieces hold
    a = np.zeros((2, 2 * 4096 + 3), dtype)
    b = a.copy()
    b[:, 4096] = b[:, -1] = 7
    for view in [lambda x: x, lambda x: _spread(x, 1, 2), lambda x: _reversed(x, True, True)]:
        assert psnr.sum_squared_differences(view(a), view(b)) == 4 * 49


# dtype -> the buffer format named in the message
REFUSED_DTYPES = [
    ("int8", "b"), ("int16", "h"), ("uint32", "I"), ("int64", "l"), ("uint64", "L"),
    ("bool", "?"), ("float16", "e"), ("float32", "f"), ("float64", "d"), ("complex64", "Zf"),
    ("S1", "1s"), ("S2", "2s"), ("V1", "1x"), ("V2", "2x"), ("object", "O"),
]
ACCEPTED_DTYPES = ["uint8", "<u1", ">u1", "=u1", "|u1", np.ubyte, "B",
                   "uint16", "<u2", ">u2", "=u2", np.ushort, "H"]
DTYPE = "expected dtype uint8 or uint16 (buffer format 'B' or 'H'), got "


@pytest.mark.parametrize("dtype,code", REFUSED_DTYPES, ids=[d for d, _ in REFUSED_DTYPES])
@pytest.mark.parametrize("good_dtype", BOTH, ids=lambda d: d.__name__)
def test_only_uint8_and_uint16_are_taken(dtype, code, good_dtype):
    good = np.zeros((2, 3), good_dtype)
    bad = good.astype(dtype)
    for function in (psnr.psnr, psnr.sum_squared_differences):
        for args, slot in [((bad, good), "test"), ((good, bad), "ref"), ((bad, bad), "test"),
                           ((bad[:, ::2], good[:, ::2]), "test"), ((good.T, bad.T), "ref")]:
            with pytest.raises(TypeError) as raised:
                function(*args)
            assert str(raised.value) == f"{slot}: {DTYPE}'{code}'", function
    # the dtype is checked before the dimensions
    with pytest.raises(TypeError) as raised:
        psnr.sum_squared_differences(bad[0], good)
    assert str(raised.value) == f"test: {DTYPE}'{code}'"


@pytest.mark.parametrize("dtype", ACCEPTED_DTYPES, ids=str)
def test_every_spelling_of_uint8_and_uint16_is_taken(dtype):
    top = TOP[np.dtype(dtype).type]
    a = np.array([[0, 10, top - 5]], dtype)
    b = np.array([[3, 10, 0]], np.dtype(dtype).newbyteorder("="))
    total = 9 + (top - 5) ** 2
    assert psnr.sum_squared_differences(a, b) == total
    assert psnr.sum_squared_differences(b, a) == total
    assert psnr.psnr(a, b, peak=top) == reference_psnr(total, 3, top)
    if top == 255:
        assert psnr.psnr(a, b) == psnr.psnr(a, b, peak=255)


GOOD16 = np.zeros((2, 3), np.uint16)
PEAKS = [(0, ValueError, "peak must be from 1 to 65535, got 0"),
         (-1, ValueError, "peak must be from 1 to 65535, got -1"),
         (65536, ValueError, "peak must be from 1 to 65535, got 65536"),
         (2**70, ValueError, "peak must be from 1 to 65535, got 1180591620717411303424"),
         (np.int64(65536), ValueError, "peak must be from 1 to 65535, got 65536"),
         (1023.0, TypeError, "peak must be an int, got float"),
         (np.float64(1023), TypeError, "peak must be an int, got float64"),
         ("1023", TypeError, "peak must be an int, got str"),
         (True, TypeError, "peak must be an int, got bool"),
         (np.True_, TypeError, "peak must be an int, got bool_")]


@pytest.mark.parametrize("peak,kind,message", PEAKS, ids=[m for _, _, m in PEAKS])
@pytest.mark.parametrize("good", [np.zeros((2, 3), np.uint8), GOOD16], ids=["uint8", "uint16"])
def test_a_peak_is_refused_as_psnr_video_refuses_it(peak, kind, message, good):
    for call in [lambda: psnr.psnr(good, good, peak=peak),
                 lambda: psnr.psnr_video("absent.y4m", "absent.y4m", peak=peak)]:
        with pytest.raises(kind) as raised:
            call()
        assert type(raised.value) is kind and str(raised.value) == message


def test_a_peak_is_an_int_or_a_numpy_integer_from_1_to_65535():
    a = np.array([[0, 1000], [3, 1023]], np.uint16)
    b = np.array([[1, 990], [3, 0]], np.uint16)
    total = 1 + 100 + 1023 ** 2
    for peak in [1, 1020, 1023, 65535, np.int64(1023), np.uint16(1023), np.int8(1)]:
        assert psnr.psnr(a, b, peak=peak) == reference_psnr(total, 4, int(peak)), peak
        assert psnr.psnr(a.astype(np.uint8), b.astype(np.uint8), peak=peak) == \
            reference_psnr(exact_sum(a.astype(np.uint8), b.astype(np.uint8)), 4, int(peak)), peak


GOOD = np.zeros((2, 3), np.uint8)
NOT_A_PATH = "expected a path (str, bytes or os.PathLike) or a 2-D uint8 or uint16 array, got "
NO_BUFFER = ": expected a 2-D uint8 or uint16 array (any object with the buffer protocol), got "
DTYPES = "test and ref differ in dtype: "
NEEDS_PEAK = ("psnr: peak is required for uint16 arrays (peak=1023 for 10-bit samples, 65535 for "
              "16-bit): the dtype does not tell their depth")
MIXED = "test and ref must both be paths or both be arrays"
SIZES = "Pictures do't have the same size! "

# (call, exception type, exact message)
MISUSES = [
    (lambda: psnr.psnr(1, GOOD), TypeError, NOT_A_PATH + "int"),
    (lambda: psnr.psnr(GOOD, 1.5), TypeError, NOT_A_PATH + "float"),
    (lambda: psnr.psnr(None, None), TypeError, NOT_A_PATH + "NoneType"),
    (lambda: psnr.psnr([[0]], [[0]]), TypeError, NOT_A_PATH + "list"),
    (lambda: psnr.psnr(EXAMPLE, GOOD), TypeError, MIXED),
    (lambda: psnr.psnr(GOOD, EXAMPLE), TypeError, MIXED),
    (lambda: psnr.psnr(pathlib.Path(EXAMPLE), GOOD), TypeError, MIXED),
    (lambda: psnr.psnr(GOOD, os.fsencode(EXAMPLE)), TypeError, MIXED),
    (lambda: psnr.psnr(EXAMPLE, 1), TypeError, MIXED),
    (lambda: psnr.psnr(bytearray(6), GOOD), ValueError, "test: expected a 2-D array, got 1 dimensions"),
    (lambda: psnr.psnr(GOOD, array.array("B", bytes(6))), ValueError,
     "ref: expected a 2-D array, got 1 dimensions"),
    (lambda: psnr.psnr(GOOD[0], GOOD), ValueError, "test: expected a 2-D array, got 1 dimensions"),
    (lambda: psnr.psnr(GOOD, GOOD[None]), ValueError, "ref: expected a 2-D array, got 3 dimensions"),
    (lambda: psnr.psnr(np.uint8(3), GOOD), ValueError, "test: expected a 2-D array, got 0 dimensions"),
    (lambda: psnr.psnr(GOOD, GOOD.T), ValueError, SIZES + "test (2, 3), ref (3, 2)"),
    (lambda: psnr.psnr(GOOD.reshape(3, 2), GOOD), ValueError, SIZES + "test (3, 2), ref (2, 3)"),
    (lambda: psnr.psnr(GOOD[:1], GOOD), ValueError, SIZES + "test (1, 3), ref (2, 3)"),
    (lambda: psnr.psnr(GOOD[:0], GOOD[:0]), ValueError, "the images hold no samples"),
    (lambda: psnr.psnr(GOOD, GOOD16), TypeError, DTYPES + "test uint8, ref uint16"),
    (lambda: psnr.psnr(GOOD16, GOOD, peak=255), TypeError, DTYPES + "test uint16, ref uint8"),
    (lambda: psnr.psnr(GOOD16.T, GOOD), TypeError, DTYPES + "test uint16, ref uint8"),
    (lambda: psnr.psnr(GOOD16, GOOD16), TypeError, NEEDS_PEAK),
    (lambda: psnr.psnr(GOOD16[:0], GOOD16[:0]), TypeError, NEEDS_PEAK),
    (lambda: psnr.psnr(GOOD16[:0], GOOD16[:0], peak=1), ValueError, "the images hold no samples"),
    (lambda: psnr.psnr(GOOD16, GOOD16.T, peak=1), ValueError, SIZES + "test (2, 3), ref (3, 2)"),
    (lambda: psnr.psnr(GOOD16, 1, peak=0), TypeError, NOT_A_PATH + "int"),
    (lambda: psnr.psnr(GOOD16, GOOD16[0], peak=0), ValueError, "peak must be from 1 to 65535, got 0"),
    (lambda: psnr.psnr(EXAMPLE, EXAMPLE, peak=255), TypeError,
     "psnr: peak is for arrays: a PGM file's samples have the peak 255"),
    (lambda: psnr.psnr(EXAMPLE, GOOD, peak=255), TypeError, MIXED),
    (lambda: psnr.sum_squared_differences(GOOD16, GOOD), TypeError, DTYPES + "test uint16, ref uint8"),
    (lambda: psnr.sum_squared_differences(GOOD, GOOD16[:1]), TypeError,
     DTYPES + "test uint8, ref uint16"),
    (lambda: psnr.sum_squared_differences(1, GOOD), TypeError, "test" + NO_BUFFER + "int"),
    (lambda: psnr.sum_squared_differences(GOOD, 1), TypeError, "ref" + NO_BUFFER + "int"),
    (lambda: psnr.sum_squared_differences(EXAMPLE, GOOD), TypeError, "test" + NO_BUFFER + "str"),
    (lambda: psnr.sum_squared_differences(GOOD, None), TypeError, "ref" + NO_BUFFER + "NoneType"),
    (lambda: psnr.sum_squared_differences(b"abcdef", GOOD), ValueError,
     "test: expected a 2-D array, got 1 dimensions"),
    (lambda: psnr.sum_squared_differences(GOOD, memoryview(bytes(6))), ValueError,
     "ref: expected a 2-D array, got 1 dimensions"),
    (lambda: psnr.sum_squared_differences(GOOD, GOOD[:, :2]), ValueError,
     SIZES + "test (2, 3), ref (2, 2)"),
    (lambda: psnr.sum_squared_differences(GOOD[:1], GOOD), ValueError,
     SIZES + "test (1, 3), ref (2, 3)"),
    (lambda: psnr.read_pgm(42), TypeError, NOT_A_PATH + "int"),
    (lambda: psnr.read_pgm(GOOD), TypeError, NOT_A_PATH + "ndarray"),
    (lambda: psnr.read_pgm(EXAMPLE, copy=1), TypeError, "read_pgm: copy must be True or False, got int"),
    (lambda: psnr.read_pgm(EXAMPLE, copy=None), TypeError,
     "read_pgm: copy must be True or False, got NoneType"),
    (lambda: psnr.read_pgm(EXAMPLE, copy="yes"), TypeError,
     "read_pgm: copy must be True or False, got str"),
]


@pytest.mark.parametrize("call,kind,message", MISUSES, ids=[m for _, _, m in MISUSES])
def test_each_misuse_has_its_exact_message(call, kind, message):
    with pytest.raises(kind) as raised:
        call()
    assert type(raised.value) is kind  # not PGMError, not a subclass
    assert str(raised.value) == message


# Calls that the argument names and kinds refuse: pybind11's own TypeError.
REFUSED_CALLS = [
    ("read_pgm", lambda: psnr.read_pgm(EXAMPLE, True)),  # copy only by keyword
    ("read_pgm", lambda: psnr.read_pgm(EXAMPLE, False)),
    ("read_pgm", lambda: psnr.read_pgm(filename=EXAMPLE)),
    ("read_pgm", lambda: psnr.read_pgm(EXAMPLE, copied=True)),
    ("read_pgm", lambda: psnr.read_pgm()),
    ("psnr", lambda: psnr.psnr(GOOD)),
    ("psnr", lambda: psnr.psnr(GOOD, GOOD, GOOD)),
    ("psnr", lambda: psnr.psnr(a=GOOD, b=GOOD)),
    ("psnr", lambda: psnr.psnr(GOOD, reference=GOOD)),
    ("psnr", lambda: psnr.psnr(GOOD16, GOOD16, 1023)),  # peak only by keyword
    ("sum_squared_differences", lambda: psnr.sum_squared_differences(GOOD16, GOOD16, peak=1023)),
    ("sum_squared_differences", lambda: psnr.sum_squared_differences(test=GOOD, ref=GOOD)),
    ("sum_squared_differences", lambda: psnr.sum_squared_differences(GOOD)),
]


@pytest.mark.parametrize("name,call", REFUSED_CALLS)
def test_argument_names_and_kinds(name, call):
    with pytest.raises(TypeError, match=f"^{name}\\(\\): incompatible function arguments"):
        call()


def test_keyword_names_that_are_taken():
    image = psnr.read_pgm(path=EXAMPLE, copy=True)
    assert np.array_equal(image, psnr.read_pgm(EXAMPLE, copy=False))
    # numpy's booleans are taken as Python's: a copy, or the file viewed in place.
    def viewed_in_place(array):
        address = _address(array)
        for line in pathlib.Path("/proc/self/maps").read_text().splitlines():
            fields = line.split(maxsplit=5)
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if len(fields) == 6 and fields[5] == str(pathlib.Path(EXAMPLE).resolve()):
                if low <= address < high:
                    return True
        return False
    assert viewed_in_place(psnr.read_pgm(EXAMPLE, copy=np.bool_(False)))
    assert not viewed_in_place(psnr.read_pgm(EXAMPLE, copy=np.bool_(True)))
    assert viewed_in_place(psnr.read_pgm(EXAMPLE, copy=False))
    other = psnr.read_pgm(str(SOURCE / "examples" / "reference.pgm"))
    value = psnr.psnr(test=image, ref=other)
    assert value == psnr.psnr(image, other) == psnr.psnr(ref=other, test=image)
    assert f"{value:.4f}" == "42.1067"
    assert psnr.psnr(test=EXAMPLE, ref=EXAMPLE) == math.inf
    assert psnr.sum_squared_differences(a=image, b=other) == exact_sum(image, other)
    assert psnr.sum_squared_differences(b=other, a=image) == exact_sum(image, other)


def _address(x):
    return x.__array_interface__["data"][0]


def _touch(path):
    os.utime(path, ns=(1, 1))  # a new modification time: the file is no longer as it was read


def _adjacent_pair(folder):
    """Two mapped arrays of files of exactly two pages each, the upper mapping starting at the
    byte after the lower array's last sample; the paths of both; None where none such is had."""
    page = mmap.PAGESIZE
    height = 2
    width = next(w for w in range(1, page) if len(b"P5 %d %d 255\n" % (w, height)) + w * height
                 == 2 * page)
    header = len(b"P5 %d %d 255\n" % (width, height))
    samples = np.arange(width * height, dtype=np.uint64).astype(np.uint8).reshape(height, width)
    kept = []
    for i in range(16):
        path = pathlib.Path(folder) / f"pair{i}.pgm"
        path.write_bytes(b"P5 %d %d 255\n" % (width, height) + samples.tobytes())
        kept.append((psnr.read_pgm(path), path))
        for a, a_path in kept:
            for b, b_path in kept:
                if _address(a) + a.size == _address(b) - header:
                    return a, a_path, b, b_path
    return None


def _reaching_down(upper, lower):
    """A view of upper's first row, then lower's: one negative stride between two mappings."""
    return np.lib.stride_tricks.as_strided(upper, shape=(2, 3),
                                           strides=(_address(lower) - _address(upper), 1),
                                           writeable=False)


def _one_past(lower):
    """lower's last sample and the byte after it, the first of the upper mapping."""
    return np.lib.stride_tricks.as_strided(lower[-1:, -1:], shape=(1, 2), strides=(0, 1),
                                           writeable=False)


# which file of the pair is changed -> views that must be refused, views that must not
EXTENT_CASES = {
    # A view's extent past its own end, or one flipped in sign, would reach the changed file;
    # one that does end on its first byte is refused.
    "upper_changed": ("upper", [lambda lower, upper: _one_past(lower)], [
        lambda lower, upper: lower,
        lambda lower, upper: lower[::-1, ::-1],
        lambda lower, upper: lower[::-1],
        lambda lower, upper: lower[:, ::-1],
        lambda lower, upper: lower[1:, ::-1],
    ]),
    # The view's true extent reaches the changed file, by one sample or by a negative stride.
    "lower_changed": ("lower", [
        lambda lower, upper: lower[:1, :1],
        lambda lower, upper: lower[-1:, -1:],
        lambda lower, upper: lower[::-1, ::-1],
        lambda lower, upper: _reaching_down(upper, lower),
    ], [
        lambda lower, upper: upper,
        lambda lower, upper: upper[::-1, ::-1],
    ]),
}


@pytest.mark.parametrize("case", EXTENT_CASES)
def test_the_change_check_looks_at_the_view_s_own_extent(case, tmp_path):
    pair = _adjacent_pair(tmp_path)
    if pair is None:
        pytest.skip("no two mappings of this process came out adjacent")
    lower, lower_path, upper, upper_path = pair
    changed, refused, kept = EXTENT_CASES[case]
    _touch(lower_path if changed == "lower" else upper_path)
    for build in refused:
        view = build(lower, upper)
        with pytest.raises(psnr.PGMError, match="^PGM::readPGM: Could not read all samples$"):
            psnr.sum_squared_differences(view, np.array(view))
        with pytest.raises(psnr.PGMError, match="^PGM::readPGM: Could not read all samples$"):
            psnr.psnr(np.array(view), view)
    for build in kept:
        view = build(lower, upper)
        assert psnr.sum_squared_differences(view, np.array(view)) == 0
        assert psnr.psnr(np.array(view), view) == math.inf
