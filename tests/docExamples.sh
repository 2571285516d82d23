#!/bin/sh
# Runs the documented examples: the code block after each "<!-- example: NAME -->" in README.md
# and docs/*.md, and checks what each prints.
#   shell     the shell examples, on a folder that holds a normal, a worse and an identical pair,
#             a size mismatch, a missing file, a test file cut short and a file with trailing
#             data; the manual page must show the same text for every example it has
#             (".\" example: NAME")
#   python    the Python example that starts the tool
#   convert   the conversion commands, on files from tests/data/interop/ that psnr refuses
#   library   the install commands on the build tree, then the C++ harness built against the
#             installed copy with CMake and with pkg-config
#   images    the commands that convert PNG, JPEG, GIF, TIFF and video, on such files made here,
#             the plain saves they replace, and the values of pure colours and 16-bit samples
#             that each converter gives
#   module-tests  the command that runs the module's tests, as printed, in a tree whose build/
#             holds PSNR and build-test/ is BINARY_DIR, with python3 the interpreter PYTHON
#   readme-python  the README's lines of Python, with the interpreter PYTHON and the module that
#             PYTHONPATH names, from the top of the tree
#   blocks    every fenced block is a "text" block, an example of this script, a block whose
#             lines are lines of the file named by "<!-- in FILE -->", or "<!-- not run: WHY -->";
#             every relative link names an existing file, and heading when it has "#"; every
#             message of image/PGMMessages.h is in format.md's table or library.md; layout.md
#             names every folder and every program of bench/; the numbers the documents quote
#             from the code (the slots of the mapping table, the jobs, the timeout ...) are its own;
#             the example file of format.md and of the manual has the bytes they count, and psnr
#             reads it
#   docExamples.sh MODE PSNR SOURCE_DIR MANUAL [BINARY_DIR CXX | BINARY_DIR PYTHON]
set -eu
absolute() { printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd)" "$(basename "$1")"; }
mode=$1 psnr=$(absolute "$2") source=$(absolute "$3") manual=$(absolute "$4")
binary=${5:-} cxx=${6:-c++}
interop=$source/tests/data/interop
documents="$source/README.md $(ls "$source"/docs/*.md)"
# Every NAME of "<!-- example: NAME -->"; module is run by tests/python/test_psnr.py, pooled by
# tests/python/test_many.py, module-video by tests/python/test_video.py, parallel-ssh and pool by
# tests/parallelSsh.sh, dask by tests/daskCluster.py, report and report-video by
# tests/reportBrowser.py.
examples="score stop worst-first xargs python convert module install harness harness-cmake
harness-pkg-config module-tests pooled log-joined log from-images batch pool-summaries sequence
parallel-ssh pool dask video-file video-pipe video-gate readme-report report report-video module-video"
LC_ALL=C
export LC_ALL
# The README's lines of Python, which the mode of that name runs on the module.
examples="$examples readme-python"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The code block NAME, wherever it is.
doc_block() {
  # shellcheck disable=SC2086 # one word per document
  awk -v name="$1" '
    $0 == "<!-- example: " name " -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' $documents
}

# The manual's block NAME (of psnr.1, or of the page MANUAL), with groff's escapes undone.
manual_block() {
  awk -v name="$1" '
    $0 == ".\\\" example: " name { found = 1; next }
    found && $0 == ".fi" { exit }
    found && $0 != ".nf" && $0 != ".RS" && $0 != ".RE" { print }' "${2:-$manual}" |
    sed -e 's/\\-/-/g' -e 's/\\e/\\/g'
}

# check NAME WHAT EXPECTED ACTUAL
check() {
  if [ "$3" != "$4" ]; then
    printf 'example %s: %s differs\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3" "$4"
    failures=$((failures + 1))
  fi
}

if [ "$mode" = blocks ]; then
  # shellcheck disable=SC2086 # one word per document
  awk -v examples="$examples" -v source="$source" '
    function fail(text) { printf "%s:%d: %s\n", FILENAME, FNR, text; failures++ }
    function slug(text) {
      text = tolower(text); gsub(/[^a-z0-9 _-]/, "", text); gsub(/ /, "-", text); return text
    }
    # Whether the relative link target, from the document in folder dir, exists.
    function reaches(target, dir,   path, anchor, line, found, at) {
      anchor = ""
      if ((at = index(target, "#")) > 0) { anchor = substr(target, at + 1); target = substr(target, 1, at - 1) }
      path = target == "" ? FILENAME : dir "/" target
      if ((getline line < path) < 0) return 0
      if (anchor == "") { close(path); return 1 }
      found = 0
      do { if (line ~ /^#+ / && slug(substr(line, index(line, " ") + 1)) == anchor) found = 1 }
      while (!found && (getline line < path) > 0)
      close(path)
      return found
    }
    BEGIN { n = split(examples, list, /[ \n]+/); for (i = 1; i <= n; i++) known[list[i]] = 1 }
    FNR == 1 {
      if (inside) printf "%s: a block that is never closed\n", previous
      if (inside) failures++
      inside = 0; marker = ""; previous = FILENAME; dir = FILENAME; sub(/\/[^\/]*$/, "", dir)
    }
    inside && /^```/ {
      if (kind == "in") {
        while ((getline line < runner) > 0) lines[line] = 1
        close(runner)
        for (i = 1; i <= count; i++) if (!(block[i] in lines)) fail("not a line of " runner ": " block[i])
        delete lines
      }
      inside = 0; next
    }
    inside { block[++count] = $0; next }
    /^```/ {
      language = substr($0, 4); inside = 1; count = 0; kind = ""
      if (language == "text") { marker = ""; next }
      if (language !~ /^(sh|python|cpp|cmake|powershell)$/) fail("a block of unknown kind \"" language "\"")
      else if (marker ~ /^<!-- example: [^ ]+ -->$/) {
        name = marker; sub(/^<!-- example: /, "", name); sub(/ -->$/, "", name)
        if (!(name in known)) fail("no test runs the example \"" name "\"")
        if (used[name]++) fail("a second example named \"" name "\"")
      } else if (marker ~ /^<!-- in [^ ]+ -->$/) {
        kind = "in"; runner = marker; sub(/^<!-- in /, "", runner); sub(/ -->$/, "", runner)
        runner = source "/" runner
      } else if (marker !~ /^<!-- not run: [^ ].* -->$/) fail("a " language " block that nothing runs")
      marker = ""; next
    }
    { marker = $0 }
    /\]\(/ {
      rest = $0
      while (match(rest, /\]\([^)]+\)/)) {
        target = substr(rest, RSTART + 2, RLENGTH - 3); rest = substr(rest, RSTART + RLENGTH)
        if (target !~ /^[a-z]+:/ && !reaches(target, dir)) fail("a link to nothing: " target)
      }
    }
    END {
      if (inside) { printf "%s: a block that is never closed\n", previous; failures++ }
      for (name in known) if (!(name in used)) { printf "the example \"%s\" is not in the documents\n", name; failures++ }
      exit failures > 0
    }' $documents || failures=$((failures + 1))
  # Each of the reader's messages is in format.md's table or, if only a caller of the library can
  # get it, named in library.md; neither names a message the reader does not have.
  grep -o '"PGM::readPGM: [^"]*"' "$source/image/PGMMessages.h" | tr -d '"' | sort -u > "$work/messages"
  grep -o '^| `PGM::readPGM: [^`]*`' "$source/docs/format.md" | sed 's/^| `//; s/`$//' | sort -u > "$work/table"
  grep -o '`PGM::readPGM: [^`]*`' "$source/docs/library.md" | tr -d '`' | sort -u > "$work/library"
  check messages "the reader's messages missing from format.md and library.md" "" \
    "$(sort -u "$work/table" "$work/library" | comm -23 "$work/messages" -)"
  check messages "messages of format.md and library.md that the reader lacks" "" \
    "$(sort -u "$work/table" "$work/library" | comm -13 "$work/messages" -)"
  # quoted FILE SED DOCUMENT TEXT [DIVISOR]: DOCUMENT says TEXT, where {N} stands for the number
  # that SED prints from FILE (divided by DIVISOR) and {W} for the same in words.
  quoted() {
    n=$(sed -n "$2" "$source/$1")
    [ -n "$n" ] || { check quotes "the number in $1" "found by $2" "none"; return; }
    n=$((n / ${5:-1}))
    set -- "$1" "$2" "$3" "$4" zero one two three four five six seven eight nine ten
    word=$(eval "echo \${$((n + 5)):-$n}")
    text=$(printf '%s\n' "$4" | sed "s/{N}/$n/; s/{W}/$word/")
    tr '\n' ' ' < "$source/$3" | tr -s ' ' | grep -qF -- "$text" || check quotes "$3, from $1" "$text" "(not there)"
  }
  quoted image/MappedFiles.cpp 's/^constexpr std::size_t kSlots = \([0-9]*\);$/\1/p' docs/library.md "beyond {N} live mappings"
  quoted image/MappedFiles.cpp 's/^constexpr std::size_t kSlots = \([0-9]*\);$/\1/p' docs/reliability.md "the {N}-slot table"
  quoted batch/options.h 's/^inline constexpr unsigned kMaxJobs = \([0-9]*\);$/\1/p' cli/psnr-batch.1.in "1 to {N};"
  quoted batch/batch.cpp 's/.*window_(std::size_t{\([0-9]*\)} \* jobs_).*/\1/p' cli/psnr-batch.1.in "At most {W} pairs per job"
  quoted batch/videoRun.cpp 's/.*std::min<std::uint64_t>(\([0-9]*\) \* jobs, affordable).*/\1/p' cli/psnr-video.1.in "At most {W} frames per job are in flight"
  quoted batch/videoRun.cpp 's/^constexpr std::size_t kPiece = std::size_t{\([0-9]*\)} << 10;$/\1/p' cli/psnr-video.1.in "in pieces of {N} KiB of both files"
  quoted video/Sequence.cpp 's/^constexpr std::size_t kLongestLine = \([0-9]*\);$/\1/p' docs/format.md "one line of at most {N} bytes"
  quoted tests/CMakeLists.txt '/ --races [0-9]* /{s/.* --races \([0-9]*\) .*/\1/p;q;}' docs/reliability.md "; {N} races of cuts"
  quoted .ci/run 's/^fuzz_seconds=${PSNR_FUZZ_SECONDS:-\([0-9]*\)}$/\1/p' docs/reliability.md "| libFuzzer, {N} s per target"
  quoted .ci/run 's/.*available_kib" -gt \$((\([0-9]*\) << 20)).*/\1/p' docs/reliability.md "when the machine has {N} GiB free"
  quoted CMakeLists.txt 's/^set(psnr_timeout TIMEOUT \([0-9]*\))$/\1/p' docs/platforms.md "still running after {W} minutes" 60
  quoted image/PGM.cpp 's/^constexpr int kMaxParameterCharacters = \([0-9]*\);$/\1/p' docs/format.md "| Width | any further whitespace, then 1 to {N} digits"
  quoted image/PGM.cpp 's/^constexpr int kMaxParameterCharacters = \([0-9]*\);$/\1/p' cli/psnr.1.in "each is 1 to {N} decimal digits"
  # format.md's and the manual's example file: its header and sample bytes as counted, and psnr
  # reads it.
  for text in "$(tr '\n' ' ' < "$source/docs/format.md" | tr -s ' ' |
    grep -o 'a [0-9]* × [0-9]* image is the [0-9]* header bytes `[^`]*` followed by [0-9]* sample bytes')" \
    "$(tr '\n' ' ' < "$source/cli/psnr.1.in" | tr -s ' ' | sed 's/\\(mu/×/g; s/\\en/\\n/g; s/ \.B "\([^"]*\)"/ `\1`/' |
      grep -o 'A valid [0-9]* × [0-9]* image begins with the [0-9]* bytes `[^`]*` and has [0-9]* bytes')"; do
    [ -n "$text" ] || { check example-file "the sentence" "found" "none"; continue; }
    width=$(printf '%s\n' "$text" | sed 's/^[^0-9]*\([0-9]*\) × .*/\1/')
    height=$(printf '%s\n' "$text" | sed 's/^[^0-9]*[0-9]* × \([0-9]*\) .*/\1/')
    bytes=$(printf '%s\n' "$text" | sed 's/.* the \([0-9]*\) [a-z ]*bytes `.*/\1/')
    header=$(printf '%s\n' "$text" | sed 's/.*`\(.*\)`.*/\1/')
    samples=$(printf '%s\n' "$text" | sed 's/.*` [a-z ]* \([0-9]*\) [a-z ]*bytes$/\1/')
    # shellcheck disable=SC2059 # the header's escapes are the text's
    printf "$header" > "$work/example.pgm"
    check example-file "header bytes of $header" "$bytes" "$(wc -c < "$work/example.pgm" | tr -d ' ')"
    check example-file "sample bytes of $width × $height" "$((width * height))" "$samples"
    head -c "$samples" /dev/zero >> "$work/example.pgm"
    check example-file "psnr of $width × $height" "inf" "$("$psnr" "$work/example.pgm" "$work/example.pgm" 2>&1)"
  done
  # layout.md names every folder of the tree (but build folders) and every program of bench/.
  for name in $(cd "$source" && ls -d ./*/ .ci/ | sed 's|^\./||'; cd "$source/bench" && ls); do
    # What builds and Python leave in the tree: ls -d prints a folder with its slash, ls without.
    case $name in build* | out/ | *.egg-info/ | __pycache__ | __pycache__/ | CMakeLists.txt) continue ;; esac
    grep -qF "\`$name\`" "$source/docs/layout.md" || check layout "names missing from layout.md" "" "$name"
  done
  exit "$failures"
fi

# The folder the examples run in, with psnr and score on PATH.
mkdir -p "$work/bin" "$work/decoded" "$work/original"
ln -s "$psnr" "$work/bin/psnr"
# psnr-batch lies beside psnr, or beside its emulator script as psnr-batch-emulated.
batch=$(dirname "$psnr")/psnr-batch${psnr##*/psnr}
ln -s "$batch" "$work/bin/psnr-batch"
ln -s "$(dirname "$psnr")/psnr-video${psnr##*/psnr}" "$work/bin/psnr-video"
ln -s "$(dirname "$psnr")/psnr-report${psnr##*/psnr}" "$work/bin/psnr-report"
doc_block score > "$work/bin/score"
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
printf 'P5 2 2 255\nabc' > decoded/short.pgm
printf 'P5 2 2 255\nabcd' > original/short.pgm
printf 'P5 2 2 255\nabcd' > decoded/trailing.pgm
printf 'P5 2 2 255\nabcd\n' > original/trailing.pgm

# run NAME [SED]: runs the block NAME, edited by SED, in a fresh shell.
run() {
  doc_block "$1" | sed -e "${2:-}" > "$work/example"
  [ -s "$work/example" ] || { echo "example $1: not in the documents"; exit 1; }
  set +e
  out=$(cd "$work" && sh "$work/example" 2> "$work/err")
  status=$?
  set -e
  err=$(sort "$work/err")
}

failed_pairs=$(sort << EOF
decoded/mismatch.pgm and original/mismatch.pgm: ERROR: Pictures do't have the same size!
decoded/short.pgm: ERROR: PGM::readPGM: Could not read all samples
original/missing.pgm: ERROR: PGM::readPGM: Could not open file
original/trailing.pgm: ERROR: PGM::readPGM: File contain additional data after image samples
EOF
)

if [ "$mode" = convert ]; then
  for tool in ppmtopgm pamchannel pamtopnm pamdepth ppmtoppm convert; do
    command -v "$tool" > /dev/null || { echo "$tool not installed (Debian: netpbm imagemagick)"; exit 77; }
  done
  ppmtoppm < "$source/examples/test.pgm" > colour.ppm
  cp "$interop/imagemagick_comment_test.pgm" commented.pgm
  cp "$interop/netpbm_plain_test.pgm" ascii.pgm
  reference="$source/examples/reference.pgm"
  expected=$(psnr "$source/examples/test.pgm" "$reference")
  # Every refused 16-bit file in the fixtures, in turn as deep.pgm.
  for deep in "$interop"/*_16bit_test.pgm; do
    cp "$deep" deep.pgm
    run convert
    check "convert (${deep##*/})" "errors" "" "$err"
    for made in gray.pgm gray-im.pgm red.pgm plain.pgm stripped.pgm eight.pgm eight-im.pgm binary.pgm; do
      check "convert (${deep##*/})" "psnr of $made" "$expected" "$(psnr "$made" "$reference" 2>&1)"
    done
  done
  exit "$failures"
fi

if [ "$mode" = python ]; then
  command -v python3 > /dev/null || { echo "python3 not installed"; exit 77; }
  doc_block python > "$work/example.py"
  out=$(python3 "$work/example.py")
  check python "output" "48.1308
inf" "$out"
  for pair in mismatch missing short trailing; do
    sed "s/normal/$pair/g" "$work/example.py" > "$work/failing.py"
    if python3 "$work/failing.py" > /dev/null 2>&1; then
      echo "example python: the $pair pair did not raise"
      failures=$((failures + 1))
    fi
  done
  exit "$failures"
fi

if [ "$mode" = images ]; then
  for tool in convert anytopnm pampick ppmtopgm pamdepth ffmpeg python3; do
    command -v "$tool" > /dev/null || { echo "$tool not installed (Debian: imagemagick netpbm ffmpeg)"; exit 77; }
  done
  # The lines call python3: the first with Pillow of PATH's and Debian's (pyenv's may have none).
  for python in "$(command -v python3)" /usr/bin/python3; do
    "$python" -c 'import PIL' 2> /dev/null && { ln -sf "$python" "$work/bin/python3"; break; }
  done
  hash -r
  [ -e "$work/bin/python3" ] || { echo "no python3 with Pillow (Debian: python3-pil)"; exit 77; }
  # A colour image from the sample pair, and each kind of file made from it.
  examples=$source/examples
  convert "$examples/test.pgm" \( +clone -negate \) "$examples/reference.pgm" -combine colour.png
  convert colour.png -alpha set -channel A -evaluate set 80% +channel rgba.png
  convert colour.png -quality 85 photo.jpg
  convert colour.png \( colour.png -negate \) -loop 0 frames.gif
  convert colour.png \( colour.png -negate \) pages.tiff
  ffmpeg -v error -loop 1 -i colour.png -frames:v 3 -pix_fmt yuv420p clip.mp4
  # Each line of the block on each image; the video lines on the video too.
  doc_block from-images > lines
  while IFS= read -r line; do
    case "$line" in *clip.mp4*) inputs=clip.mp4 ;; *) inputs="colour.png rgba.png photo.jpg frames.gif pages.tiff" ;; esac
    case "$line" in *ffmpeg*) inputs="$inputs clip.mp4" ;; esac
    for input in $inputs; do
      rm -f ./*.pgm
      printf '%s\n' "$line" | sed "s/photo\.jpg/$input/g; s/clip\.mp4/$input/g" > "$work/example"
      set +e
      err=$(sh "$work/example" 2>&1 < /dev/null)
      set -e
      made=$(ls ./*.pgm 2> /dev/null) || made=
      [ -n "$made" ] || check from-images "files made from $input by: $line" "some" "none: $err"
      for file in $made; do
        check from-images "$file from $input by: $line" "inf" "$(psnr "$file" "$file" 2>&1)"
      done
    done
  done < lines
  check from-images "frames of the video" "frame0001.pgm frame0002.pgm frame0003.pgm" \
    "$(sh -c "$(grep 'clip.mp4' lines)" && ls frame*.pgm | tr '\n' ' ' | sed 's/ $//')"
  # The plain saves of format.md's table, and what psnr says of them.
  for input in frames.gif pages.tiff; do
    check plain "convert $input" "ERROR: PGM::readPGM: File contain additional data after image samples" \
      "$(convert "$input" out.pgm && psnr out.pgm out.pgm 2>&1)"
    check plain "anytopnm $input" "ERROR: PGM::readPGM: File contain additional data after image samples" \
      "$(anytopnm "$input" 2> /dev/null | ppmtopgm > out.pgm && psnr out.pgm out.pgm 2>&1)"
  done
  for input in colour.png rgba.png; do
    check plain "Pillow's save of $input" "ERROR: PGM::readPGM: Wrong magic number" \
      "$(python3 -c "from PIL import Image; Image.open('$input').save('out.pgm')" && psnr out.pgm out.pgm 2>&1)"
  done
  # scripting.md's table: pure red, green and blue through each converter, and two 16-bit samples.
  printf 'P6 3 1 255\n\377\000\000\000\377\000\000\000\377' > pure.ppm
  convert pure.ppm pure.png
  samples() { tail -c 3 "$1" | od -An -tu1 | tr -s ' ' | sed 's/^ //; s/ $//'; }
  row() { awk -F' *[|] *' -v tool="$1" '$2 == tool { print $3, $4, $5 }' "$source/docs/scripting.md"; }
  ppmtopgm < pure.ppm > gray.pgm
  check "one tool" "ppmtopgm" "$(row '`ppmtopgm`')" "$(samples gray.pgm)"
  convert pure.ppm -colorspace Gray -depth 8 -strip gray.pgm
  check "one tool" "convert -colorspace Gray" "$(row '`convert -colorspace Gray`')" "$(samples gray.pgm)"
  python3 -c 'from PIL import Image; Image.open("pure.png").convert("L").save("gray.pgm")'
  check "one tool" "Pillow" "$(row 'Pillow `convert("L")`')" "$(samples gray.pgm)"
  ffmpeg -v error -y -i pure.png -pix_fmt gray gray.pgm
  check "one tool" "ffmpeg" "$(row 'ffmpeg `-pix_fmt gray`')" "$(samples gray.pgm)"
  printf 'P5 2 1 65535\n\000\201\377\376' > deep.pgm
  pamdepth 255 < deep.pgm > eight.pgm
  check "one tool" "pamdepth 255" "1 255" "$(tail -c 2 eight.pgm | od -An -tu1 | tr -s ' ' | sed 's/^ //')"
  convert deep.pgm -depth 8 -strip eight.pgm
  check "one tool" "convert -depth 8" "0 254" "$(tail -c 2 eight.pgm | od -An -tu1 | tr -s ' ' | sed 's/^ //')"
  # The README's sequence: 16 frames of a test pattern, a limited-range encode (H.264 where this
  # ffmpeg has it), scored frame by frame for Y, U and V: each frame's sum and the pooled value are
  # those of ffmpeg's psnr filter, compared through the sums (its mse at its 2 decimals, its psnr
  # at 2 and its pooled psnr at 6), so that the rounding of a double is no disagreement.
  ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=16 -frames:v 16 -pix_fmt yuv420p source.y4m
  if ffmpeg -hide_banner -encoders 2> /dev/null | grep -q ' libx264 '; then
    ffmpeg -v error -i source.y4m -c:v libx264 -preset ultrafast -crf 35 decoded.mp4
  else
    ffmpeg -v error -i source.y4m -c:v mpeg4 -q:v 8 decoded.mp4
  fi
  filter=$(ffmpeg -hide_banner -nostats -i decoded.mp4 -i source.y4m -lavfi psnr=stats_file=psnr.log -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([^ ]*\) u:\([^ ]*\) v:\([^ ]*\) .*/\1 \2 \3/p')
  [ -n "$filter" ] || check sequence "ffmpeg's psnr filter" "a pooled value" "none"
  # frame_sums [FILE]: "MSE PSNR" of each record of FILE, then the pooled PSNR, as ffmpeg prints them.
  frame_sums() {
    sed 's/.*"sse":\([0-9]*\),"samples":\([0-9]*\)}$/\1 \2/' "$1" | awk '
      function db(sse, n) { return sse == 0 ? "inf" : sprintf("%.2f", 10 * log(65025 / (sse / n)) / log(10)) }
      { printf "%.2f %s\n", $1 / $2, db($1, $2); sse += $1; n += $2 }
      END { printf "%.6f\n", 10 * log(65025 / (sse / n)) / log(10) }'
  }
  pooled() { sed 's/.*"pooled":"\([^"]*\)".*/\1/' sequence.json; }
  plane=0
  for name in y u v; do
    plane=$((plane + 1))
    rm -rf frames
    run sequence "s/extractplanes=y/extractplanes=$name/g"
    check "sequence ($name)" "status and errors" "0 " "$status $err"
    check "sequence ($name)" "frame count" 16 "$(wc -l < frames.jsonl | tr -d ' ')"
    check "sequence ($name)" "summary" '{"scored":16,"failed":0,' "$(head -c 24 sequence.json)"
    check "sequence ($name)" "frames against ffmpeg's psnr filter" \
      "$(awk -v c="$name" '{ for (i = 1; i <= NF; i++) { split($i, f, ":"); v[f[1]] = f[2] } print v["mse_" c], v["psnr_" c] }' psnr.log)
$(printf '%s\n' "$filter" | cut -d ' ' -f "$plane")" "$(frame_sums frames.jsonl)"
    check "sequence ($name)" "pooled, from the sums" \
      "$(frame_sums frames.jsonl | tail -n 1 | awk '{ printf "%.4f", $1 }')" "$(pooled)"
    check "sequence ($name)" "the summary's sums" \
      "$(sed 's/.*"sse":\([0-9]*\),"samples":\([0-9]*\)}$/\1 \2/' frames.jsonl | awk '{ s += $1; n += $2 } END { print s, n }')" \
      "$(sed 's/.*,"sse":\([0-9]*\),"samples":\([0-9]*\)}$/\1 \2/' sequence.json)"
  done
  # The luma frames (the last run wrote v's): each record is psnr's value of its pair.
  rm -rf frames
  run sequence
  expected=""
  for f in frames/decoded/frame_*.pgm; do
    reference=frames/source/${f##*/}
    expected="$expected{\"test\":\"$f\",\"reference\":\"$reference\",\"psnr\":\"$(psnr "$f" "$reference")\""
  done
  check sequence "frames" "$expected" "$(sed 's/,"sse".*//' frames.jsonl | tr -d '\n')"
  luma=$(pooled)
  # psnr-video from a file and from the decoder's pipe: the luma of each frame as psnr-batch gave
  # it on the recipe's PGM files, and its status and summary.
  run video-file
  check video-file "status and errors" "0 " "$status $err"
  check video-file "luma" "$(sed 's/.*"psnr":"\([^"]*\)","sse":\([0-9]*\),"samples":\([0-9]*\).*/\1 \2 \3/' frames.jsonl)" \
    "$(cut -f 2-4 frames.tsv | tr '\t' ' ')"
  check video-file "pooled luma" "y_pooled$(printf '\t')$luma" "$(grep '^y_pooled' summary.tsv)"
  check video-file "summary" "frames$(printf '\t')16" "$(head -n 1 summary.tsv)"
  cp frames.tsv file.tsv
  run video-pipe
  check video-pipe "status, output and errors" "0 exit status 0 " "$status $out $err"
  check video-pipe "records" "$(cat file.tsv)" "$(cat frames.tsv)"
  check video-pipe "text in the manual page" "$(doc_block video-pipe)" "$(manual_block video-pipe "$(dirname "$manual")/psnr-video.1")"
  # The README's page of those records: it holds the pooled luma that psnr-video's summary gave.
  run readme-report
  check readme-report "status, output and errors" "0  " "$status $out $err"
  check readme-report "the pooled luma in the page" \
    "$(grep '^y_pooled' summary.tsv | cut -f 2)" \
    "$(grep -o "$(grep '^y_pooled' summary.tsv | cut -f 2)" report.html | head -n 1)"
  run video-gate 's/y:30/y:99/'
  check video-gate "status and output below the gate" "0 exit status 5" "$status $out"
  check video-gate "records" 16 "$(wc -l < frames.jsonl | tr -d ' ')"
  run video-gate
  check video-gate "status and output" "0 exit status 0" "$status $out"
  check video-gate "summary" '{"frames":16,' "$(head -c 13 summary.jsonl)"
  # -pix_fmt gray stretches the limited-range luma of both files by 255/219: about 1.3 dB lower
  # (20 log10(255/219), give or take the rounding of the stretched samples), as the documents say.
  rm -rf frames
  run sequence "s/-vf extractplanes=y/-pix_fmt gray/g"
  below=$(awk -v a="$luma" -v b="$(pooled)" 'BEGIN { d = a - b; printf "%.2f", d; exit !(d > 1.2 && d < 1.45) }') ||
    check "sequence (gray)" "dB below extractplanes=y" "about 1.3" "$below"
  for document in README.md docs/scripting.md; do
    tr '\n' ' ' < "$source/$document" | tr -s ' ' | grep -qF "about 1.3 dB" ||
      check "sequence (gray)" "the figure of $document" "about 1.3 dB" "(not there)"
  done
  tr '\n' ' ' < "$source/docs/scripting.md" | tr -s ' ' | grep -qF "1.2 to 1.45 dB less" ||
    check "sequence (gray)" "the bounds in scripting.md" "1.2 to 1.45 dB less" "(not there)"
  stretch=$(awk 'BEGIN { printf "20 × log10(255/219) = %.2f dB", 20 * log(255 / 219) / log(10) }')
  tr '\n' ' ' < "$source/docs/scripting.md" | tr -s ' ' | grep -qF "$stretch" ||
    check "sequence (gray)" "the stretch in scripting.md" "$stretch" "(not there)"
  exit "$failures"
fi

if [ "$mode" = readme-python ]; then
  doc_block readme-python > "$work/example.py"
  out=$(cd "$source" && "$binary" "$work/example.py" 2>&1) || { printf 'example readme-python failed:\n%s\n' "$out"; exit 1; }
  check readme-python "output" "42.1067
(96, 128)" "$out"
  # ... and each line's comment begins with what it prints.
  check readme-python "comments" "42.1067
(96, 128)" "$(sed -n 's/^print(.*  # \([^:]*\).*/\1/p' "$work/example.py")"
  exit "$failures"
fi

if [ "$mode" = module-tests ]; then
  # As printed, after the README's two commands: from the top of a tree whose build/ holds the
  # tool and build-test/ the test build (this one), with python3 the interpreter it built the
  # module for, and none of the variables the line sets already set. The tree is the source's,
  # but for its own copy of tests/python, where pytest writes its caches.
  tree=$work/tree
  mkdir -p "$tree/tests" "$tree/build"
  for entry in "$source"/* "$source"/tests/*; do
    case ${entry#"$source"/} in build* | tests | tests/python) ;; *) ln -s "$entry" "$tree/${entry#"$source"/}" ;; esac
  done
  cp -R "$source/tests/python" "$tree/tests/python"
  rm -rf "$tree/tests/python/__pycache__"
  ln -s "$psnr" "$tree/build/psnr"
  ln -s "$binary" "$tree/build-test"
  printf '#!/bin/sh\nexec %s "$@"\n' "'$cxx'" > "$work/bin/python3"
  chmod +x "$work/bin/python3"
  doc_block module-tests > "$work/example"
  set +e
  out=$(cd "$tree" && unset PYTHONPATH PSNR_EXECUTABLE PSNR_TRACE_CUT PSNR_SOURCE_DIR PSNR_INSTALLED &&
    sh "$work/example" 2>&1)
  status=$?
  set -e
  summary=$(printf '%s\n' "$out" | tail -n 1)
  case "$status $summary" in
    "0 "*" passed"*" in "*) case "$summary" in *failed* | *error*) ;; *) exit 0 ;; esac ;;
  esac
  printf 'example module-tests: status %s\n%s\n' "$status" "$out"
  exit 1
fi

if [ "$mode" = library ]; then
  for tool in cmake cpack dpkg-shlibdeps pkg-config; do
    command -v "$tool" > /dev/null || { echo "$tool not installed (Debian: cmake dpkg-dev pkgconf)"; exit 77; }
  done
  rm -f "$binary"/psnr_*.deb "$binary"/psnr-dev_*.deb
  run install "s|cmake --install build --prefix /usr/local|cmake --install '$binary' --prefix '$work/prefix'|; s|(cd build |(cd '$binary' |"
  check install "status" 0 "$status"
  for file in bin/psnr share/man/man1/psnr.1.gz share/doc/psnr/README.md.gz include/psnr/PGM.h \
    include/psnr/MappedFiles.h include/psnr/computePSNR.h; do
    [ -f "$work/prefix/$file" ] || check install "installed files" "$file" ""
  done
  for package in psnr psnr-dev; do
    ls "$binary/${package}_"*.deb > /dev/null 2>&1 || check install "packages" "$package" ""
    # The name the comment of the install block gives it, on x86-64 (amd64), and python.md's.
    deb=$(cd "$binary" && ls "${package}_"*.deb | sed "s/_$(dpkg --print-architecture)\.deb\$/_amd64.deb/")
    grep -qF "build/$deb" "$source/docs/install.md" || check install "the package install.md names" "build/$deb" ""
    grep -qF " $deb" "$source/docs/python.md" || check install "the package python.md names" "$deb" ""
    # Neither holds a shared object, so neither depends on anything, as cpack's notice says.
    check install "Depends of $package" "" "$(dpkg-deb -f "$binary/${package}_"*.deb Depends)"
  done
  if [ -d "$binary/python" ]; then
    deb=$(cd "$binary" && ls -t python3-psnr_*.deb | head -n 1 | sed "s/_$(dpkg --print-architecture)\.deb\$/_amd64.deb/")
    grep -qF "build/$deb" "$source/docs/python.md" || check install "the package python.md names" "build/$deb" ""
  fi
  # Every path of install.md's table of where the files go, on this machine's architecture
  # (the Python module's only when it is built).
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2> /dev/null || echo x86_64-linux-gnu)
  awk '/^## / { inside = $0 == "## Where the files go" } inside && /^\| / { print }' "$source/docs/install.md" |
    while IFS= read -r row; do
      case "$row" in *python3-psnr*) [ -d "$binary/python" ] || continue ;; esac
      printf '%s\n' "$row" | awk -F'|' '{ print $3 }' | grep -o '`[^`]*`' | tr -d '`' |
        sed "s/x86_64-linux-gnu/$multiarch/"
    done > "$work/table"
  [ -s "$work/table" ] || check install "the table of install.md" "paths" ""
  while IFS= read -r file; do
    [ -f "$work/prefix/$file" ] || check install "a path of install.md's table" "$file" ""
  done < "$work/table"
  # ... and every tool, manual page, header and static library installed is in the table.
  for file in $(cd "$work/prefix" && ls bin/* share/man/man1/* include/psnr/* lib/*.a); do
    grep -qxF "$file" "$work/table" || check install "an installed file missing from install.md's table" "$file" ""
  done
  # Every link of the installed documents reaches an installed file.
  for document in $(cd "$work/prefix/share/doc/psnr" && find . -name '*.md.gz'); do
    folder=$(dirname "$work/prefix/share/doc/psnr/$document")
    for target in $(gzip -dc "$work/prefix/share/doc/psnr/$document" | grep -o '\]([^)]*)' |
      sed 's/^](//; s/)$//; s/#.*//' | grep -v '^[a-z]*:' | grep -v '^$' | sort -u); do
      [ -e "$folder/$target" ] || check install "links of the installed $document" "" "$target"
    done
  done
  mkdir harness
  doc_block harness > harness/harness.cpp
  doc_block harness-cmake > harness/CMakeLists.txt
  if ! { cmake -S harness -B harness/build -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$cxx" &&
    cmake --build harness/build; } > harness/log 2>&1; then
    cat harness/log
    exit 1
  fi
  doc_block harness-pkg-config | sed "s|^c++ |'$cxx' |" > harness/pkg-config.sh
  pc=$(dirname "$(find "$work/prefix" -name psnr.pc)")
  taken=$(cd harness && PKG_CONFIG_PATH=$pc sh pkg-config.sh) || { echo "example harness-pkg-config failed"; exit 1; }
  check harness-pkg-config "prefix of the copy taken" "$work/prefix" "$(cd "$taken" && pwd -P)"
  expected=$(psnr "$source/examples/test.pgm" "$source/examples/reference.pgm")
  for harness in harness/build/harness harness/harness; do
    check "$harness" "output" "$expected" "$("$harness" "$source/examples/test.pgm" "$source/examples/reference.pgm")"
    for pair in mismatch missing short trailing; do
      set +e
      "$harness" "decoded/$pair.pgm" "original/$pair.pgm" > "$work/out" 2> "$work/err"
      status=$?
      set -e
      check "$harness ($pair)" "status and output" "1 " "$status $(cat "$work/out")"
      [ -s "$work/err" ] || check "$harness ($pair)" "error" "a message" ""
    done
  done
  exit "$failures"
fi

run stop
check stop "output" "PSNR: 48.1308 dB" "$out"
check stop "status" 0 "$status"
for pair in mismatch missing short trailing; do
  run stop "s/normal/$pair/g"
  check "stop ($pair)" "output" "" "$out"
  check "stop ($pair)" "status" 1 "$status"
  check "stop ($pair)" "errors" "$(printf '%s\n' "$failed_pairs" | grep "/$pair.pgm")" "$err"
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
check xargs "errors" "$(printf '%s\n' "$failed_pairs" | sed 's|decoded/||; s|original/|../original/|' | sort)" "$err"

# Values appended to one log: psnr's run together, the log example's one a line.
run log-joined
check log-joined "status and output" "0 " "$status $out"
check log-joined "log" "28.130848.1308" "$(cat joined.txt)"
run log
check log "output" "" "$out"
check log "log" "28.1308 decoded/noisy.pgm
48.1308 decoded/normal.pgm
inf decoded/same.pgm" "$(cat log.txt)"
check log "errors" "$failed_pairs" "$err"

# scripting.md's psnr-batch example, on the same folder: every pair's record in the list's order.
run batch
check batch "output and errors" "exit status 3 " "$out $err"
tab=$(printf '\t')
check batch "records" "decoded/mismatch.pgm${tab}original/mismatch.pgm${tab}${tab}${tab}${tab}sizes${tab}Pictures do't have the same size! (test 4x2, reference 2x4)
decoded/missing.pgm${tab}original/missing.pgm${tab}${tab}${tab}${tab}reference${tab}PGM::readPGM: Could not open file
decoded/noisy.pgm${tab}original/noisy.pgm${tab}28.1308${tab}800${tab}8${tab}${tab}
decoded/normal.pgm${tab}original/normal.pgm${tab}48.1308${tab}8${tab}8${tab}${tab}
decoded/same.pgm${tab}original/same.pgm${tab}inf${tab}0${tab}4${tab}${tab}
decoded/short.pgm${tab}original/short.pgm${tab}${tab}${tab}${tab}test${tab}PGM::readPGM: Could not read all samples
decoded/trailing.pgm${tab}original/trailing.pgm${tab}${tab}${tab}${tab}reference${tab}PGM::readPGM: File contain additional data after image samples" "$(cat scores.tsv)"
check batch "summary" "scored${tab}3
failed${tab}4
mean${tab}38.1308
pooled${tab}32.0670
min${tab}28.1308${tab}decoded/noisy.pgm${tab}original/noisy.pgm
max${tab}inf${tab}decoded/same.pgm${tab}original/same.pgm
sse${tab}808
samples${tab}20" "$(cat summary.tsv)"
# The lines of scores.tsv that scripting.md shows are lines of it.
awk '/^<!-- example: batch -->$/ { found = 1 } found && /^```text$/ { inside = 1; next } inside && /^```/ { exit } inside' "$source/docs/scripting.md" |
  while IFS= read -r line; do grep -qxF "$line" scores.tsv || echo "example batch: not a record: $line"; done > "$work/missing"
check batch "scripting.md's records" "" "$(cat "$work/missing")"
check batch "text in the manual page" "$(doc_block batch)" "$(manual_block batch "$(dirname "$manual")/psnr-batch.1")"
# The chunks' summaries pooled give the whole list's rows, but for the mean and the extremes.
for f in decoded/*.pgm; do printf '%s\toriginal/%s\n' "$f" "${f##*/}"; done > "$work/pairs.tsv"
head -n 3 "$work/pairs.tsv" | psnr-batch --summary summary.0.tsv > /dev/null || true
tail -n +4 "$work/pairs.tsv" | psnr-batch --summary summary.1.tsv > /dev/null || true
run pool-summaries
check pool-summaries "output" "$(grep -E '^(scored|failed|pooled|sse|samples)	' summary.tsv)" "$out"
check pool-summaries "the chunks" "1 2" "$(grep -h '^scored' summary.0.tsv summary.1.tsv | cut -f 2 | xargs)"

# A test file that cannot be read twice: score names both files.
mkfifo decoded/fifo.pgm
(cat original/short.pgm > decoded/fifo.pgm &)
set +e
score decoded/fifo.pgm original/trailing.pgm > /dev/null 2> "$work/err"
status=$?
set -e
check "score (FIFO)" "status and error" "1 decoded/fifo.pgm or original/trailing.pgm: ERROR: PGM::readPGM: File contain additional data after image samples" "$status $(cat "$work/err")"

# score with other than two names says how to call it, instead of naming an empty file.
for args in "decoded/normal.pgm" "decoded/normal.pgm original/normal.pgm original/normal.pgm"; do
  set +e
  # shellcheck disable=SC2086 # one word per name
  score $args > "$work/out" 2> "$work/err"
  status=$?
  set -e
  check "score ($args)" "status, output and error" "2  usage: score TEST REF" \
    "$status $(cat "$work/out") $(cat "$work/err")"
done

# The usage text format.md shows is what psnr prints.
usage=$(awk '/^## Usage$/ { found = 1 } found && /^```/ { if (inside) exit; inside = 1; next } inside' "$source/docs/format.md")
check usage "text in format.md" "$usage" "$(psnr)"

for name in score stop worst-first xargs; do
  check "$name" "text in the manual page" "$(doc_block "$name")" "$(manual_block "$name")"
done

exit "$failures"
