#!/usr/bin/env bash
# Installs what is missing, checks the tree's structure and formatting, builds
# everything and runs the whole test suite, runs clang-tidy over the service's
# sources; then the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a clang build that
# checks the locking annotations.
#   SMS_SKIP_SANITIZE=1       the plain build only
#   SMS_SKIP_THREAD_SAFETY=1  no clang build
#   SMS_SKIP_TIDY=1           no clang-tidy run
#   SMS_WERROR=1              compiler warnings fail the build (CI sets it)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
python3 scripts/check_structure.py
bash scripts/format.sh --check

jobs=$(nproc)
werror=-DSMS_WERROR="$([ "${SMS_WERROR:-0}" = 1 ] && echo ON || echo OFF)"
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$werror" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs")
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${SMS_SKIP_TIDY:-0}" != 1 ]; then
  bash scripts/tidy.sh build
fi
if [ "${SMS_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DSMS_SANITIZE=ON -DSMS_BUILD_BENCH=OFF
fi
if [ "${SMS_SKIP_THREAD_SAFETY:-0}" != 1 ] && [ -f scripts/thread_safety.sh ]; then
  bash scripts/thread_safety.sh
fi
