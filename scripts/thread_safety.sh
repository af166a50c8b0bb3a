#!/usr/bin/env bash
# Builds everything with clang and its thread-safety analysis (locking errors
# fail the build, as do all other warnings), then runs the whole test suite on
# that build, in build-tsa.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
dir=build-tsa

cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DSMS_THREAD_SAFETY=ON -DSMS_WERROR=ON -DSMS_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
(cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs")
