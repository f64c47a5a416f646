#!/usr/bin/env bash
# Installs what is missing, builds the host preset (the unit tests, and
# CTest's list of every test) and runs every test; CTest builds the other
# presets first, beside the tests that need none of them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh host
ctest --preset host
