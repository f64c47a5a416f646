#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh release win32 win32-trace win64 win64-trace fuzz host
ctest --preset host
