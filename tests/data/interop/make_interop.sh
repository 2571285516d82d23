#!/usr/bin/env bash
# Writes the sample reference image from examples/ through netpbm, ImageMagick, ffmpeg, Pillow and OpenCV
# (Debian: netpbm imagemagick ffmpeg python3-pil python3-opencv python3-numpy), and records in
# expected.tsv what psnr must print for each pair: the PSNR that numpy computes from the files,
# or the message for a file that psnr rightly rejects.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../../../examples"
python=/usr/bin/python3
cd "$here"
rm -f ./*.pgm expected.tsv

# Each tool writes the reference image as it is and a blurred copy of it as the test image, so
# every pair has its own PSNR.
reference="$examples/reference.pgm"
pamtopnm < "$reference" > netpbm_reference.pgm
pnmsmooth < "$reference" | pamtopnm > netpbm_test.pgm
convert "$reference" imagemagick_reference.pgm
convert "$reference" -blur 0x1 imagemagick_test.pgm
ffmpeg -loglevel error -y -i "$reference" -pix_fmt gray ffmpeg_reference.pgm
ffmpeg -loglevel error -y -i "$reference" -vf boxblur=1:1 -pix_fmt gray ffmpeg_test.pgm
"$python" - "$reference" <<'PY'
import sys
import cv2
from PIL import Image, ImageFilter
image = Image.open(sys.argv[1]).convert("L")
image.save("pillow_reference.pgm")
image.filter(ImageFilter.GaussianBlur(1)).save("pillow_test.pgm")
pixels = cv2.imread(sys.argv[1], cv2.IMREAD_GRAYSCALE)
cv2.imwrite("opencv_reference.pgm", pixels)
cv2.imwrite("opencv_test.pgm", cv2.GaussianBlur(pixels, (3, 3), 0))
PY

# Settings that give files outside the accepted subset.
pamtopnm -plain < "$examples/test.pgm" > netpbm_plain_test.pgm
pnmdepth 65535 < "$examples/test.pgm" > netpbm_16bit_test.pgm
convert "$examples/test.pgm" -depth 16 imagemagick_16bit_test.pgm
convert "$examples/test.pgm" -set comment "written by ImageMagick" imagemagick_comment_test.pgm
ffmpeg -loglevel error -y -i "$examples/test.pgm" -pix_fmt gray16be ffmpeg_16bit_test.pgm
"$python" -c '
import sys, cv2, numpy
cv2.imwrite("opencv_16bit_test.pgm", cv2.imread(sys.argv[1], cv2.IMREAD_GRAYSCALE).astype(numpy.uint16) * 257)
' "$examples/test.pgm"

"$python" - <<'PY'
import re
import numpy as np

def samples(path):
    """A tolerant reader: comments allowed, any MaxVal; only for the values below."""
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        m = re.compile(rb"\s*(?:#[^\n]*\n\s*)*(\S+)").match(data, pos)
        fields.append(m.group(1))
        pos = m.end()
    return np.frombuffer(data, dtype=np.uint8, offset=pos + 1)

def psnr(test, ref):
    d = samples(test).astype(np.int64) - samples(ref).astype(np.int64)
    mse = float((d * d).sum()) / d.size
    return "inf" if mse == 0 else "%.4f" % (10 * np.log10(65025.0 / mse))

rows = [(t + "_test.pgm", t + "_reference.pgm", psnr(t + "_test.pgm", t + "_reference.pgm"))
        for t in ("netpbm", "imagemagick", "ffmpeg", "pillow", "opencv")]
rows.append(("pillow_reference.pgm", "opencv_reference.pgm",
             psnr("pillow_reference.pgm", "opencv_reference.pgm")))
maxval = "ERROR: PGM::readPGM: MaxVal not equal to 255 is currently not supported"
rows += [
    ("netpbm_plain_test.pgm", "netpbm_reference.pgm", "ERROR: PGM::readPGM: Wrong magic number"),
    ("netpbm_16bit_test.pgm", "netpbm_reference.pgm", maxval),
    ("imagemagick_16bit_test.pgm", "imagemagick_reference.pgm", maxval),
    ("ffmpeg_16bit_test.pgm", "ffmpeg_reference.pgm", maxval),
    ("opencv_16bit_test.pgm", "opencv_reference.pgm", maxval),
    ("imagemagick_comment_test.pgm", "imagemagick_reference.pgm",
     "ERROR: PGM::readPGM: First character of Width is not a non-zero digit"),
]
with open("expected.tsv", "w") as out:
    out.write("# test\treference\twhat psnr prints (the PSNR, or the error line)\n")
    for row in rows:
        out.write("\t".join(row) + "\n")
PY
cat expected.tsv
