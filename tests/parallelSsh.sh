#!/bin/sh
# Runs the "parallel-ssh" command of docs/scripting.md, chunks of a list sent to psnr-batch over
# two ssh logins of an sshd of its own (127.0.0.1 only, two ports, keys in a temporary folder),
# and checks that the merged records are psnr-batch's on the whole list byte for byte, that
# parallel's status counts the chunks with a failed pair, that both logins took chunks, and that
# the "pool" block gives the whole list's summary figures.
#   parallelSsh.sh PSNR_BATCH SOURCE_DIR
set -eu
skip() { echo "$1"; exit 77; }
batch=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") source=$(cd "$2" && pwd)
for tool in parallel ssh ssh-keygen timeout mkfifo; do
  command -v "$tool" > /dev/null || skip "$tool not installed (Debian: parallel openssh-client coreutils)"
done
sshd=/usr/sbin/sshd
[ -x "$sshd" ] || skip "$sshd not installed (Debian: openssh-server)"
# Run as root, sshd wants its privilege separation folder, which its service would make.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 755 /run/sshd 2> /dev/null || skip "sshd runs as root and /run/sshd cannot be made"
fi

work=$(mktemp -d)
sshd_pid=
helper_pid=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  [ -z "$helper_pid" ] || kill "$helper_pid" 2> /dev/null || true
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The documented block NAME of docs/scripting.md.
doc_block() {
  awk -v name="$1" '
    $0 == "<!-- example: " name " -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$source/docs/scripting.md"
}

ssh-keygen -q -t ed25519 -N '' -C psnr-test-host -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C psnr-test-user -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
# psnr-batch as installed on each host: on the PATH of the logins.
mkdir "$work/bin"
ln -s "$batch" "$work/bin/psnr-batch"

# Two ports of their own, one per login; a port another program holds makes sshd say so, and
# another pair is tried.
port1=
for attempt in 1 2 3 4 5; do
  base=$(awk -v seed="$$$attempt" 'BEGIN { srand(seed); print 20000 + int(rand() * 40000) }')
  cat > "$work/sshd_config" << EOF
ListenAddress 127.0.0.1
Port $base
Port $((base + 1))
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
LogLevel VERBOSE
SetEnv PATH=$work/bin:/usr/local/bin:/usr/bin:/bin
EOF
  : > "$work/sshd.log"
  timeout 120 "$sshd" -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
  sshd_pid=$!
  waited=0
  while [ "$(grep -c '^Server listening on 127.0.0.1 port' "$work/sshd.log")" -lt 2 ] &&
    kill -0 "$sshd_pid" 2> /dev/null && [ "$waited" -lt 100 ] &&
    ! grep -q 'Bind to port' "$work/sshd.log"; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if [ "$(grep -c '^Server listening on 127.0.0.1 port' "$work/sshd.log")" -eq 2 ]; then
    port1=$base
    break
  fi
  kill "$sshd_pid" 2> /dev/null || true
  wait "$sshd_pid" 2> /dev/null || true
  sshd_pid=
done
[ -n "$port1" ] || { cat "$work/sshd.log"; echo "sshd did not listen on two ports"; exit 1; }
port2=$((port1 + 1))
# host1 and host2, the names the documented command uses, are the two ports.
cat > "$work/ssh_config" << EOF
Host host1
  Port $port1
Host host2
  Port $port2
Host host1 host2
  HostName 127.0.0.1
  IdentityFile $work/user_key
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  BatchMode yes
  ConnectTimeout 10
  LogLevel ERROR
EOF
PARALLEL_SSH="ssh -F $work/ssh_config"
PARALLEL_HOME=$work/parallel
PATH=$work/bin:$PATH
export PARALLEL_SSH PARALLEL_HOME PATH
probe=$(timeout 20 ssh -F "$work/ssh_config" host2 command -v psnr-batch 2>&1) || true
[ "$probe" = "$work/bin/psnr-batch" ] || { printf '%s\n' "$probe"; cat "$work/sshd.log"; echo "psnr-batch not reached over ssh"; exit 1; }
# sshd may log the probe's end after ssh has returned: it must not count as a chunk's below.
# shellcheck disable=SC2016 # expanded by the inner shell
timeout 20 sh -c 'until grep -q "Disconnected from user" "$1"; do sleep 0.05; done' sh "$work/sshd.log" ||
  { cat "$work/sshd.log"; echo "sshd never logged the probe's end"; exit 1; }

# Four chunks of five pairs. The first pair's test file is a FIFO, fed only once the three other
# chunks have ended, so that the first chunk ends last; chunks 2 and 4 hold failed pairs.
mkdir "$work/shared" "$work/shared/with space"
cd "$work/shared"
printf 'P5 4 2 255\n\000\020\040\060\100\120\140\376' > a.pgm
printf 'P5 4 2 255\n\001\021\041\061\101\121\141\377' > "with space/b b.pgm"
printf 'P5 4 2 255\n\012\032\052\072\112\132\152\364' > c.pgm
printf 'P5 2 4 255\nabcdefgh' > tall.pgm
mkfifo slow.pgm
{
  printf 'slow.pgm\ta.pgm\n'
  printf 'a.pgm\twith space/b b.pgm\nc.pgm\ta.pgm\na.pgm\ta.pgm\nwith space/b b.pgm\tc.pgm\n'
  printf 'a.pgm\tc.pgm\nmissing.pgm\ta.pgm\nc.pgm\twith space/b b.pgm\na.pgm\tmissing.pgm\nc.pgm\tc.pgm\n'
  printf 'with space/b b.pgm\ta.pgm\nc.pgm\ta.pgm\na.pgm\twith space/b b.pgm\nc.pgm\tc.pgm\na.pgm\tc.pgm\n'
  printf 'a.pgm\ttall.pgm\nc.pgm\ta.pgm\nwith space/b b.pgm\twith space/b b.pgm\na.pgm\tc.pgm\nc.pgm\ta.pgm\n'
} > pairs.tsv

# The whole list in one psnr-batch on this machine.
timeout 20 sh -c 'cat c.pgm > slow.pgm' &
set +e
timeout 60 psnr-batch pairs.tsv > "$work/one.tsv" 2> "$work/one-summary.tsv"
status=$?
set -e
[ "$status" -eq 3 ] || { echo "psnr-batch on the whole list: status $status, not 3"; exit 1; }

doc_block parallel-ssh > "$work/documented"
grep -q -- ' -N 1000 ' "$work/documented" || { echo "no parallel-ssh block with -N 1000 in docs/scripting.md"; exit 1; }
sed 's/ -N 1000 / -N 5 /' "$work/documented" > "$work/example"
sessions=$(grep -c 'Disconnected from user' "$work/sshd.log" || true)
logged=$(wc -l < "$work/sshd.log")
# shellcheck disable=SC2016 # expanded by the inner shell
timeout 30 sh -c 'while [ "$(grep -c "Disconnected from user" "$1")" -lt "$2" ]; do sleep 0.05; done
  cat c.pgm > slow.pgm' sh "$work/sshd.log" $((sessions + 3)) &
helper_pid=$!
set +e
timeout 20 sh "$work/example" 2> "$work/err"
status=$?
set -e
wait "$helper_pid" || { cat "$work/err" "$work/sshd.log"; echo "the three later chunks did not end while the first waited"; exit 1; }
helper_pid=
failures=0
if ! cmp -s "$work/one.tsv" scores.tsv; then
  echo "the merged records differ from one psnr-batch's:"
  diff "$work/one.tsv" scores.tsv || true
  cat "$work/err"
  failures=$((failures + 1))
fi
[ "$status" -eq 2 ] || { echo "parallel: status $status, not 2 (the chunks with a failed pair)"; failures=$((failures + 1)); }
for port in "$port1" "$port2"; do
  tail -n +$((logged + 1)) "$work/sshd.log" | grep -q "on 127.0.0.1 port $port " ||
    { echo "no chunk went to the login on port $port"; failures=$((failures + 1)); }
done
# Each chunk's psnr-batch wrote its own summary, and parallel passed it on.
if [ "$(grep -c '^scored' "$work/err")" -ne 4 ]; then
  echo "not the four chunks' summaries:"; cat "$work/err"; failures=$((failures + 1))
fi

# jsonl records merge as well: one line a pair, and no line of field names.
timeout 20 sh -c 'cat c.pgm > slow.pgm' &
timeout 60 psnr-batch --format jsonl pairs.tsv > "$work/one.jsonl" 2> /dev/null || true
timeout 20 sh -c 'cat c.pgm > slow.pgm' &
sed 's/ psnr-batch / psnr-batch --format jsonl /; s/scores\.tsv/scores.jsonl/' "$work/example" > "$work/example-jsonl"
timeout 20 sh "$work/example-jsonl" 2> /dev/null || true
if ! cmp -s "$work/one.jsonl" scores.jsonl; then
  echo "the merged jsonl records differ from one psnr-batch's:"
  diff "$work/one.jsonl" scores.jsonl || true
  failures=$((failures + 1))
fi

doc_block pool > "$work/pool"
[ -s "$work/pool" ] || { echo "no pool block in docs/scripting.md"; exit 1; }
pooled=$(sh "$work/pool")
expected=$(grep -E '^(scored|failed|pooled)	' "$work/one-summary.tsv")
if [ "$pooled" != "$expected" ]; then
  printf 'the pooled figures differ\n--- psnr-batch\n%s\n--- pool\n%s\n' "$expected" "$pooled"
  failures=$((failures + 1))
fi
# ... and on lists of failed pairs only (no pooled row) and of identical pairs only (inf).
for kind in failed identical; do
  mkdir "$work/$kind"
  case $kind in
    failed) printf '%s/missing.pgm\t%s/a.pgm\n' "$PWD" "$PWD" ;;
    identical) printf '%s/a.pgm\t%s/a.pgm\n%s/c.pgm\t%s/c.pgm\n' "$PWD" "$PWD" "$PWD" "$PWD" ;;
  esac > "$work/$kind/pairs.tsv"
  expected=$(cd "$work/$kind" && timeout 20 psnr-batch pairs.tsv 2>&1 > scores.tsv | grep -E '^(scored|failed|pooled)	')
  pooled=$(cd "$work/$kind" && sh "$work/pool")
  if [ "$pooled" != "$expected" ]; then
    printf 'the pooled figures of %s pairs differ\n--- psnr-batch\n%s\n--- pool\n%s\n' "$kind" "$expected" "$pooled"
    failures=$((failures + 1))
  fi
done
exit "$failures"
