"""PSNR of 8-bit grayscale images, with the psnr tool's strict PGM reader and exact sum."""
import os
from typing import Union

import numpy
import numpy.typing

StrOrBytesPath = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
Matrix = Union[numpy.typing.NDArray[numpy.uint8], memoryview]

class PGMError(ValueError):
    """A file that the reader refuses; str() and .message are the reader's message."""

    @property
    def message(self) -> str: ...

def read_pgm(path: StrOrBytesPath, *, copy: bool = False) -> numpy.typing.NDArray[numpy.uint8]:
    """A read-only (height, width) uint8 array of a binary PGM file (P5, MaxVal 255)."""

def psnr(test: Union[StrOrBytesPath, Matrix], ref: Union[StrOrBytesPath, Matrix]) -> float:
    """The PSNR in dB of two files or two equal-shaped 2-D uint8 arrays; inf if identical."""

def sum_squared_differences(a: Matrix, b: Matrix) -> int:
    """The exact sum of (a - b)**2 over two equal-shaped 2-D uint8 arrays."""
