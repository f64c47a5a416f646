#!/usr/bin/env bash
# Installs what is missing, builds the launcher and what it is measured
# against, and prints the benchmark table. A measurement, never a test.
#   scripts/bench.sh [ROUNDS]          the benchmark (make bench)
#   scripts/bench.sh --sizes [ROUNDS]  a launch's cost against the packages' size
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --sizes ]]; then
  shift
  scripts/build.sh win32 >/dev/null
  exec /usr/bin/python3 bench/package_sizes.py build "$@"
fi
scripts/build.sh win32 win64 >/dev/null
/usr/bin/python3 bench/bench.py build "$@"
