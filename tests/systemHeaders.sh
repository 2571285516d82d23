#!/bin/sh
# No library or program outside platform/ includes a system header: every call to the operating
# system goes through platform/platform.h.
#   systemHeaders.sh SOURCE_DIR
set -eu
cd "$1"
found=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(sys/[^>]*|unistd\.h|fcntl\.h|pthread\.h|signal\.h|sched\.h|windows\.h|io\.h|dlfcn\.h|poll\.h|termios\.h|mman\.h)>' \
  image/* video/* metric/* batch/* cli/* python/* 2> /dev/null || true)
if [ -n "$found" ]; then
  echo "system headers outside platform/:"
  echo "$found"
  exit 1
fi
echo "no system header outside platform/"
