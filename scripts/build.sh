#!/usr/bin/env bash
# Configures and builds with a CMake preset (CMakePresets.json; PRESET=default:
# into build/, executables in build/bin/). BUILD_DIR chooses another folder,
# BUILD_TYPE another build type; further arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET=${PRESET:-default}
args=()
[ -n "${BUILD_TYPE:-}" ] && args+=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE")
if [ -n "${BUILD_DIR:-}" ]; then
  cmake --preset "$PRESET" -B "$BUILD_DIR" "${args[@]}" "$@"
  cmake --build "$BUILD_DIR" -j"$(nproc)"
else
  cmake --preset "$PRESET" "${args[@]}" "$@"
  cmake --build --preset "$PRESET" -j"$(nproc)"
fi
