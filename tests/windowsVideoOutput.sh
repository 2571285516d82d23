#!/bin/sh
# psnr-video.exe, run under wine, writes the Linux psnr-video's bytes: stdout, stderr and the exit
# status, for every kind of input (Y4M at 8 and 10 bits and mono, raw, a PGM stream, standard
# input), every record format, the summary, the statuses and a few of the reader's messages.
#   windowsVideoOutput.sh WINE_TOOL LINUX_TOOL SOURCE_DIR
# WINE_TOOL runs psnr-video.exe (build-mingw/tests/psnr-video-emulated); LINUX_TOOL is a
# psnr-video built for Linux from the same sources (beside -DPSNR_LINUX_TOOL's psnr).
set -u
wine_tool=$1 linux_tool=$2
if [ -z "$linux_tool" ] || [ ! -x "$linux_tool" ]; then
  echo "no Linux psnr-video to compare with (configure with -DPSNR_LINUX_TOOL=/path/to/psnr)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

y4m() {  # NAME HEADER FRAME_BYTES FRAMES
  { printf "$2\n"; i=0; while [ "$i" -lt "$4" ]; do printf 'FRAME\n'; head -c "$3" /dev/urandom; i=$((i + 1)); done; } > "$1"
}
y4m a.y4m 'YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg' 4608 4
y4m b.y4m 'YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg' 4608 4
y4m b3.y4m 'YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg' 4608 3
y4m c.y4m 'YUV4MPEG2 W64 H48 C444' 9216 4
y4m m1.y4m 'YUV4MPEG2 W64 H48 Cmono' 3072 2
y4m m2.y4m 'YUV4MPEG2 W64 H48 Cmono' 3072 2
# 10-bit samples: random bytes with each high byte kept below 4.
for name in d1 d2; do
  { printf 'YUV4MPEG2 W64 H48 C420p10\nFRAME\n'
    head -c 9216 /dev/urandom | od -An -v -tu1 | tr -s ' ' '\n' | grep . |
      LC_ALL=C awk '{ printf "%c", NR % 2 == 0 ? $0 % 4 : $0 }'; } > "$name.y4m"
done
head -c 9216 /dev/urandom > a.yuv
head -c 9216 /dev/urandom > b.yuv
{ printf 'P5 8 4 255\n'; head -c 32 /dev/urandom; printf 'P5 8 4 255\n'; head -c 32 /dev/urandom; } > p1.pgms
{ printf 'P5 8 4 255\n'; head -c 32 /dev/urandom; printf 'P5 8 4 255\n'; head -c 32 /dev/urandom; } > p2.pgms
head -c 5000 a.y4m > cut.y4m
printf 'YUV4MPEG2 W64 H48 C411\n' > colourspace.y4m
printf 'YUV4MPEG2 H48\n' > no_width.y4m
{ cat a.y4m; printf 'FRAMX\n'; } > no_frame.y4m

# A first run of wine sets up its prefix and may say so on standard error.
"$wine_tool" --version > /dev/null 2>&1
failures=0
compare() {  # ARGUMENTS...: the same bytes and status from both
  "$linux_tool" "$@" > linux.out 2> linux.err < b.y4m
  echo $? > linux.status
  "$wine_tool" "$@" > wine.out 2> wine.err < b.y4m
  echo $? > wine.status
  for stream in out err status; do
    if ! cmp -s "linux.$stream" "wine.$stream"; then
      echo "psnr-video $*: $stream differs (Linux, then wine):"
      od -c "linux.$stream" | head -5
      od -c "wine.$stream" | head -5
      failures=$((failures + 1))
    fi
  done
  echo "psnr-video $*: $(wc -l < wine.out) records, status $(cat wine.status): $(head -n 1 wine.err)"
}

for format in tsv csv jsonl; do
  compare --format "$format" a.y4m b.y4m
done
compare --jobs 1 a.y4m b.y4m
compare a.y4m a.y4m
compare a.y4m -
compare c.y4m c.y4m
compare m1.y4m m2.y4m
compare d1.y4m d2.y4m
compare --peak 1020 --format jsonl d1.y4m d2.y4m
compare --raw 64x48:yuv444p a.yuv b.yuv
compare p1.pgms p2.pgms
compare a.y4m b3.y4m
compare --fail-below y:99 a.y4m b.y4m
compare a.y4m c.y4m
compare a.y4m cut.y4m
compare colourspace.y4m a.y4m
compare no_width.y4m a.y4m
compare a.y4m no_frame.y4m
compare a.y4m missing.y4m
compare --bogus a.y4m b.y4m
compare --help
compare --version
echo "$failures differences"
[ "$failures" -eq 0 ]
