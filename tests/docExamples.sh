#!/bin/sh
# Runs the examples of the README (the code block after each "<!-- example: NAME -->") on a
# folder that holds a normal pair, a worse pair, an identical pair, a size mismatch, a missing
# file and a file with trailing data, and checks what each prints. The manual page must show the
# same text for every example it has (".\" example: NAME").
# "convert" runs the conversion commands on files from tests/data/interop/ that psnr refuses.
#   docExamples.sh shell|python|convert PSNR README MANUAL [INTEROP]
set -eu
absolute() { printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd)" "$(basename "$1")"; }
mode=$1 psnr=$(absolute "$2") readme=$(absolute "$3") manual=$(absolute "$4")
interop=$(absolute "${5:-.}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The README's code block NAME.
readme_block() {
  awk -v name="$1" '
    $0 == "<!-- example: " name " -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}

# The manual's block NAME, with groff's escapes undone.
manual_block() {
  awk -v name="$1" '
    $0 == ".\\\" example: " name { found = 1; next }
    found && $0 == ".fi" { exit }
    found && $0 != ".nf" && $0 != ".RS" && $0 != ".RE" { print }' "$manual" |
    sed -e 's/\\-/-/g' -e 's/\\e/\\/g'
}

# check NAME WHAT EXPECTED ACTUAL
check() {
  if [ "$3" != "$4" ]; then
    printf 'example %s: %s differs\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3" "$4"
    failures=$((failures + 1))
  fi
}

# The folder the examples run in, with psnr and score on PATH.
mkdir -p "$work/bin" "$work/decoded" "$work/original"
ln -s "$psnr" "$work/bin/psnr"
readme_block score > "$work/bin/score"
chmod +x "$work/bin/score"
PATH="$work/bin:$PATH"
export PATH
cd "$work"
printf 'P5 4 2 255\n\000\020\040\060\100\120\140\376' > original/normal.pgm
printf 'P5 4 2 255\n\001\021\041\061\101\121\141\377' > decoded/normal.pgm
printf 'P5 4 2 255\n\000\020\040\060\100\120\140\376' > original/noisy.pgm
printf 'P5 4 2 255\n\012\032\052\072\112\132\152\364' > decoded/noisy.pgm
printf 'P5 2 2 255\nabcd' > original/same.pgm
cp original/same.pgm decoded/same.pgm
printf 'P5 4 2 255\nabcdefgh' > decoded/mismatch.pgm
printf 'P5 2 4 255\nabcdefgh' > original/mismatch.pgm
printf 'P5 2 2 255\nabcd' > decoded/missing.pgm
printf 'P5 2 2 255\nabcd' > decoded/trailing.pgm
printf 'P5 2 2 255\nabcd\n' > original/trailing.pgm

# run NAME [SED]: runs the README's block NAME, edited by SED, in a fresh shell.
run() {
  readme_block "$1" | sed -e "${2:-}" > "$work/example"
  set +e
  out=$(cd "$work" && sh "$work/example" 2> "$work/err")
  status=$?
  set -e
  err=$(sort "$work/err")
}

failed_pairs="decoded/mismatch.pgm: ERROR: Pictures do't have the same size!
decoded/missing.pgm: ERROR: PGM::readPGM: Could not open file
decoded/trailing.pgm: ERROR: PGM::readPGM: File contain additional data after image samples"

if [ "$mode" = convert ]; then
  for tool in ppmtopgm pamchannel pamtopnm pamdepth ppmtoppm convert; do
    command -v "$tool" > /dev/null || { echo "$tool not installed (Debian: netpbm imagemagick)"; exit 77; }
  done
  ppmtoppm < "$interop/../../../examples/test.pgm" > colour.ppm
  cp "$interop/imagemagick_comment_test.pgm" commented.pgm
  cp "$interop/netpbm_plain_test.pgm" ascii.pgm
  reference="$interop/../../../examples/reference.pgm"
  expected=$(psnr "$interop/../../../examples/test.pgm" "$reference")
  # Every refused 16-bit file in the fixtures, in turn as deep.pgm.
  for deep in "$interop"/*_16bit_test.pgm; do
    cp "$deep" deep.pgm
    run convert
    check "convert (${deep##*/})" "errors" "" "$err"
    for made in gray.pgm gray-im.pgm red.pgm plain.pgm eight.pgm binary.pgm; do
      check "convert (${deep##*/})" "psnr of $made" "$expected" "$(psnr "$made" "$reference" 2>&1)"
    done
  done
  exit "$failures"
fi

if [ "$mode" = python ]; then
  command -v python3 > /dev/null || { echo "python3 not installed"; exit 77; }
  readme_block python > "$work/example.py"
  out=$(python3 "$work/example.py")
  check python "output" "48.1308
inf" "$out"
  for pair in mismatch missing trailing; do
    sed "s/normal/$pair/g" "$work/example.py" > "$work/failing.py"
    if python3 "$work/failing.py" > /dev/null 2>&1; then
      echo "example python: the $pair pair did not raise"
      failures=$((failures + 1))
    fi
  done
  exit "$failures"
fi

run stop
check stop "output" "PSNR: 48.1308 dB" "$out"
check stop "status" 0 "$status"
for pair in mismatch missing trailing; do
  run stop "s/normal/$pair/g"
  check "stop ($pair)" "output" "" "$out"
  check "stop ($pair)" "status" 1 "$status"
done

run worst-first
check worst-first "output" "28.1308 decoded/noisy.pgm
48.1308 decoded/normal.pgm
inf decoded/same.pgm" "$out"
check worst-first "errors" "$failed_pairs" "$err"

run xargs
check xargs "output" "28.1308 noisy.pgm
48.1308 normal.pgm
inf same.pgm" "$out"
check xargs "errors" "$(printf '%s\n' "$failed_pairs" | sed 's|^decoded/||')" "$err"

for name in score stop worst-first xargs; do
  check "$name" "text in the manual page" "$(readme_block "$name")" "$(manual_block "$name")"
done
exit "$failures"
