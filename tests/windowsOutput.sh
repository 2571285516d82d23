#!/bin/sh
# The Windows tool, run under wine, writes the Linux tool's bytes: stdout, stderr and the exit
# status, for the sample images, a 4096 x 4096 pair, a CJK file name, a directory, the usage
# errors, a size mismatch and every message of the reader.
#   windowsOutput.sh WINE_TOOL LINUX_TOOL SOURCE_DIR
# WINE_TOOL runs psnr.exe (build-mingw/tests/psnr-emulated); LINUX_TOOL is a psnr built for Linux
# from the same sources (configure the mingw build with -DPSNR_LINUX_TOOL=...).
set -u
wine_tool=$1 linux_tool=$2 source=$3
if [ -z "$linux_tool" ] || [ ! -x "$linux_tool" ]; then
  echo "no Linux psnr to compare with (configure with -DPSNR_LINUX_TOOL=/path/to/psnr)"
  exit 77
fi
# The wide command line wine makes of a UTF-8 name.
export LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

pgm() {  # NAME HEADER SAMPLE_BYTES
  { printf "$2"; head -c "$3" /dev/urandom; } > "$1"
}
pgm big_a.pgm 'P5\n4096 4096\n255\n' 16777216
pgm big_b.pgm 'P5\n4096 4096\n255\n' 16777216
cp "$source/examples/test.pgm" "テスト画像.pgm"
mkdir folder
# One file per message of the reader, as each header or length gives it.
: > empty.pgm
printf 'P6\n1 1\n255\n\0' > magic.pgm
printf 'P5x1 1\n255\n\0' > no_space.pgm
printf 'P5\n' > no_width.pgm
printf 'P5\n0 1\n255\n\0' > zero_width.pgm
printf 'P5\n12' > width_cut.pgm
printf 'P5\n123456 1\n255\n' > width_long.pgm
printf 'P5\n1a 1\n255\n' > width_letter.pgm
printf 'P5\n1 ' > no_height.pgm
printf 'P5\n1 x\n255\n' > height_letter.pgm
printf 'P5\n1 1\n' > no_maxval.pgm
printf 'P5\n1 1\n2b5\n' > maxval_letter.pgm
printf 'P5\n65536 1\n255\n\0' > width_large.pgm
printf 'P5\n1 65536\n255\n\0' > height_large.pgm
printf 'P5\n1 1\n65536\n\0' > maxval_large.pgm
printf 'P5\n1 1\n254\n\0' > maxval_254.pgm
printf 'P5\n2 2\n255\n\0' > short.pgm
printf 'P5\n1 1\n255\n\0\0' > trailing.pgm
printf 'P5\n1 1\n255\n\0' > one.pgm
printf 'P5\r\n1 1\r\n255\r\n\0' > crlf.pgm

failures=0
compare() {  # ARGUMENTS...: the same bytes and status from both
  "$linux_tool" "$@" > linux.out 2> linux.err
  echo $? > linux.status
  "$wine_tool" "$@" > wine.out 2> wine.err
  echo $? > wine.status
  for stream in out err status; do  # stdout, stderr, exit status
    if ! cmp -s "linux.$stream" "wine.$stream"; then
      echo "psnr $*: $stream differs (Linux, then wine):"
      od -c "linux.$stream" | head -5
      od -c "wine.$stream" | head -5
      failures=$((failures + 1))
    fi
  done
  echo "psnr $*: $(cat wine.out) | $(tr '\n' ' ' < wine.err)status $(cat wine.status)"
}

compare "$source/examples/test.pgm" "$source/examples/reference.pgm"
[ "$(cat wine.out)" = 42.1067 ] || { echo "the sample images do not print 42.1067"; failures=$((failures + 1)); }
compare big_a.pgm big_b.pgm
compare big_a.pgm big_a.pgm
compare "テスト画像.pgm" "$source/examples/reference.pgm"
compare folder "$source/examples/reference.pgm"
compare one.pgm folder
compare
compare one.pgm
compare one.pgm one.pgm one.pgm
compare big_a.pgm "$source/examples/reference.pgm"
compare missing.pgm one.pgm
for file in empty magic no_space no_width zero_width width_cut width_long width_letter no_height \
  height_letter no_maxval maxval_letter width_large height_large maxval_large maxval_254 short \
  trailing crlf; do
  compare "$file.pgm" one.pgm
done
echo "$failures differences"
[ "$failures" -eq 0 ]
