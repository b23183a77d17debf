#!/usr/bin/env bash
# Builds the application, optimised (Release), in a folder of its own (build-run; the tests
# keep build), and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --target tamberlow build-run -DCMAKE_BUILD_TYPE=Release
exec build-run/app/tamberlow "$@"
