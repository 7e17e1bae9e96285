#!/usr/bin/env bash
# Installs the packages, builds, runs every test (the lab tests need root),
# the packaging checks, then a bounded fuzzing run.
set -euo pipefail
source "$(dirname "$0")/as-root.sh"
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
# Lab tests create network namespaces; run them one at a time.
ctest --test-dir build --output-on-failure -j"$(nproc)" -LE 'lab|packaging'
ctest --test-dir build --output-on-failure -L lab
ctest --test-dir build --output-on-failure -L packaging
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  ./scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
