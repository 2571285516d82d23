#!/bin/sh
# The timing script runs as docs/performance.md shows it, and its runs end as their processes do:
# one that outlives --timeout is killed and reported, a finished one gives its output.
#   benchScripts.sh PYTHON PSNR SOURCE_DIR
python=$1
psnr=$2
source=$3
fail() {
  echo "FAIL: $1"
  exit 1
}
table=$("$python" "$source/bench/compareTools.py" --psnr "$psnr" --sizes 1 --runs 3 --only psnr) ||
  fail "compareTools.py exited with status $?: $table"
for tool in psnr baseline "read baseline"; do
  printf '%s\n' "$table" | grep -q "^| 1 MP | $tool | [0-9.]* | .* | 38.6307 | yes |\$" ||
    fail "no row for $tool with the pair's value: $table"
done
printf '%s\n' "$table" | grep -q '^| 1 MP | cat | [0-9.]* | 1.00 |' || fail "no row for cat: $table"
"$python" - "$source/bench" <<'PY' || fail "run_once"
import sys, time
sys.path.insert(0, sys.argv[1])
import compareTools
start = time.monotonic()
assert compareTools.run_once(["sleep", "30"], 0.2, True) == (None, None, "", "timed out")
assert time.monotonic() - start < 20, "the run past its time was not killed"
elapsed, faults, out, err = compareTools.run_once(["sh", "-c", "echo out; echo err >&2"], 30, True)
assert (out, err) == ("out\n", "err\n") and elapsed > 0 and faults >= 0, (elapsed, faults, out, err)
assert compareTools.run_once(["true"], 30, False)[2:] == ("", "")
PY
echo "compareTools.py runs; its runs end with their processes"
