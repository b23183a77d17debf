#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests through CTest and the web UI's tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build

jobs=$(nproc)
status=0
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900) || status=$?
if [[ -x scripts/test-frontend.sh ]]; then
  scripts/test-frontend.sh || status=$?
fi
exit $status
