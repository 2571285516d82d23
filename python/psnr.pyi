"""PSNR of 8-bit grayscale images, with the psnr tool's strict PGM reader and exact sum; of
uint16 arrays with a peak; of sequences as psnr-video scores them.

A file that cannot be opened, or is a directory, raises the matching OSError subclass
(FileNotFoundError, PermissionError, IsADirectoryError, ...) with errno, strerror and filename;
a file whose contents the reader refuses raises PGMError.
"""
import os
from typing import Any, Dict, Iterable, List, Literal, Optional, Sequence, Tuple, Union, overload

import numpy
import numpy.typing

StrOrBytesPath = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
Matrix = Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16], memoryview]

__version__: str

class PGMError(ValueError):
    """A file that the reader refuses; .message is the reader's message, str() adds the file."""

    filename: Optional[Union[str, bytes]]
    """The file's path as given (os.fspath of it); None for an array."""

    frame: Optional[int]
    """From psnr_video only: the frame (from 1) the sequence failed in; None in its header."""

    @property
    def message(self) -> str: ...

def read_pgm(path: StrOrBytesPath, *, copy: bool = False) -> numpy.typing.NDArray[numpy.uint8]:
    """A read-only (height, width) uint8 array of a binary PGM file (P5, MaxVal 255).

    Raises OSError if the file cannot be opened or is a directory, PGMError if it is refused.
    """

def psnr(
    test: Union[StrOrBytesPath, Matrix], ref: Union[StrOrBytesPath, Matrix], *,
    peak: Optional[int] = None
) -> float:
    """The PSNR in dB of two files, or of two 2-D arrays of one dtype and shape; inf if identical.

    Files are read test first, each as read_pgm reads it, with its OSError or PGMError. Arrays
    are uint8 (peak 255 unless given) or uint16, which needs peak (1 to 65535, as psnr-video's
    --peak: 1023 for 10-bit samples), since the dtype does not tell the depth.
    """

@overload
def psnr_many(
    pairs: Iterable[Sequence[StrOrBytesPath]], *, jobs: Optional[int] = None,
    sums: Literal[False] = False
) -> List[Union[float, Exception]]:
    """The PSNR of each (test, ref) pair of paths, in order, up to jobs pairs at once (1 to 1024).

    Each value is what psnr(test, ref) returns; where psnr() would raise, the list holds the
    exception, unraised, and the other pairs are still scored.
    """

@overload
def psnr_many(
    pairs: Iterable[Sequence[StrOrBytesPath]], *, jobs: Optional[int] = None, sums: Literal[True]
) -> List[Union[Tuple[float, int, int], Exception]]:
    """As psnr_many(pairs), each scored pair as (psnr, sum of squared differences, samples)."""

def sum_squared_differences(a: Matrix, b: Matrix) -> int:
    """The exact sum of (a - b)**2 over two 2-D arrays of one dtype (uint8 or uint16) and shape."""

def psnr_video(
    test: StrOrBytesPath,
    ref: StrOrBytesPath,
    *,
    raw: Optional[str] = None,
    peak: Optional[int] = None,
    jobs: Optional[int] = None,
) -> Dict[str, Any]:
    """psnr-video's scores of two sequences (Y4M, PGM streams, or raw frames with raw='WxH:FMT').

    'records' holds per-frame arrays named as psnr-video's record fields (frame, y_psnr, y_sse,
    y_samples, ..., psnr), 'summary' its summary rows (frames, y_mean, y_pooled, y_min and y_max
    as (psnr, frame), y_sse and y_samples as exact ints, ...). Raises OSError or PGMError (with
    .frame) for a sequence, ValueError for sequences that differ in shape or frame count.
    """
