#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the service's own sources,
# the tests and benchmarks left out, using the compile commands of a build
# directory (default: build, configured by scripts/test.sh). A check listed
# under WarningsAsErrors fails the run; the others are only reported.
#   bash scripts/tidy.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
if [ ! -f "$dir/compile_commands.json" ]; then
  echo "tidy: $dir/compile_commands.json is missing: configure the build first" >&2
  exit 2
fi
mapfile -t files < <(git ls-files 'src/*.cpp' | grep -Ev '_(test|bench)\.cpp$|_main\.cpp$|/main\.cpp$')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# run-clang-tidy exits non-zero when a check listed as an error fired.
# libbson declares bson_t 128-byte aligned and builds child documents on the
# stack, as its documentation shows: clang's alignment warning is off.
if run-clang-tidy -p "$dir" -quiet -j "$(nproc)" -extra-arg=-Wno-align-mismatch "${files[@]/#/$PWD/}" >"$log" 2>&1; then
  status=0
else
  status=1
fi
# One line per finding, without colours, each once (headers are seen from
# many sources).
findings=$(sed -E 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*: (warning|error): ' | sort -u || true)
[ -n "$findings" ] && echo "$findings"
if [ "$status" != 0 ]; then
  echo "tidy: failed" >&2
  exit 1
fi
echo "tidy: ok (${#files[@]} files)"
