#!/bin/sh
# The calls that only Linux answers, as the project's own libraries make them (platform/ holds
# them all; the others are read too, so that one that slips past the seam is seen): their archives'
# undefined symbols (a static tool's symbol table also holds the C library's own uses of them).
#   linuxOnlyCalls.sh none|some NM ARCHIVE...
# none: fails when any is called, as the portable profile must not; some: fails when none is,
# which shows the check seeing them in a Linux build.
set -eu
expect=$1 nm=$2
shift 2
found=$("$nm" --undefined-only "$@" | awk '{print $NF}' |
  grep -E '^(sched_getaffinity|__sched_cpucount|mincore|posix_fadvise)$' | sort -u | tr '\n' ' ')
echo "Linux-only calls: ${found:-none}"
case $expect in
  none) [ -z "$found" ] ;;
  some) [ -n "$found" ] ;;
  *) echo "usage: linuxOnlyCalls.sh none|some NM ARCHIVE..." >&2; exit 2 ;;
esac
