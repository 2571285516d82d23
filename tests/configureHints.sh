#!/bin/sh
# What configuring says when a build cannot do what it was asked: sanitizers asked for in the
# flags of a static tool are refused, and an interpreter without numpy, kept by the cache after
# another python3 came first on PATH, is named with the way to take another one.
#   configureHints.sh sanitizers SOURCE_DIR CXX
#   configureHints.sh python SOURCE_DIR CXX PYTHON
# PYTHON is the interpreter the module is built for; a venv of it without its packages stands
# for the interpreter that lacks numpy. Exits 77 when no such venv can be made, or PYTHON itself
# lacks numpy.
set -u
mode=$1 source=$2 cxx=$3 python=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# configure NAME EXPECTED_STATUS TEXT ARGS...: configures a fresh folder, which must end with
# EXPECTED_STATUS and print TEXT.
configure() {
  name=$1 expected=$2 text=$3
  shift 3
  cmake -S "$source" -B "$work/$name" -DCMAKE_CXX_COMPILER="$cxx" "$@" > "$work/$name.log" 2>&1
  status=$?
  # CMake folds a long message over several lines: the text is looked for in the joined lines.
  if [ "$status" -ne "$expected" ] || ! tr -s '\n ' '  ' < "$work/$name.log" | grep -qF -- "$text"; then
    printf '%s: status %s (expected %s), no "%s" in:\n' "$name" "$status" "$expected" "$text"
    cat "$work/$name.log"
    failures=$((failures + 1))
  fi
}

if [ "$mode" = sanitizers ]; then
  refusal="Configure with -DPSNR_SANITIZE=address,undefined instead"
  configure cxx-flags 1 "$refusal" -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined
  configure release-flags 1 "$refusal" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -fsanitize=undefined"
  configure linker-flags 1 "$refusal" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address
  configure with-the-option 0 "Generating done" -DCMAKE_CXX_FLAGS=-fsanitize=address -DPSNR_SANITIZE=address
  configure dynamic-tool 0 "Generating done" -DCMAKE_CXX_FLAGS=-fsanitize=address -DPSNR_STATIC_TOOL=OFF
  configure no-sanitize 0 "Generating done" -DCMAKE_CXX_FLAGS=-fno-sanitize=all
  exit "$failures"
fi

# An interpreter without numpy first on PATH, then Debian's: the cache keeps the first. CI names
# the root to search (Python3_ROOT_DIR), which PATH would not outweigh.
unset Python3_ROOT_DIR
"$python" -c 'import numpy' > /dev/null 2>&1 || { echo "$python lacks numpy: it cannot stand for the interpreter that has it (name Debian's with -DPython3_EXECUTABLE=/usr/bin/python3)"; exit 77; }
"$python" -m venv --without-pip "$work/bare" > /dev/null 2>&1 || { echo "$python cannot make a venv (Debian: python3-venv)"; exit 77; }
mkdir "$work/later"
ln -s "$python" "$work/later/python3"
hint="configure with -DPython3_EXECUTABLE=/path/to/python3, or in a fresh build folder"
PATH="$work/bare/bin:$PATH" configure python 0 "lacks numpy" -DPSNR_PYTHON=AUTO
PATH="$work/bare/bin:$PATH" configure python 0 "$hint" -DPSNR_PYTHON=AUTO
PATH="$work/later:$PATH" configure python 0 \
  "python3 on PATH is now $work/later/python3, this build folder keeps $work/bare/bin/" -DPSNR_PYTHON=AUTO
# Named on the command line, the interpreter is taken, and nothing is said of numpy.
PATH="$work/later:$PATH" configure python 0 "Generating done" -DPSNR_PYTHON=AUTO -DPython3_EXECUTABLE="$python"
if grep -q "lacks numpy" "$work/python.log"; then
  echo "python: still says numpy is lacking after -DPython3_EXECUTABLE=$python"
  failures=$((failures + 1))
fi
exit "$failures"
