#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for N seconds.
#   fuzz/run.sh [seconds per target, default 60]
# Corpora live in build-fuzz/corpus/<target>; crashes are written to
# build-fuzz/findings/<target>/ and make the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
BUILD=${SMS_FUZZ_BUILD_DIR:-build-fuzz}
# Everything in this build is instrumented for coverage and sanitizers, so the
# fuzzers are guided by the libraries' code, not only by their own.
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" \
  -DSMS_BUILD_FUZZ=ON -DSMS_BUILD_TESTS=OFF -DSMS_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j2 --target path_fuzz template_fuzz json_fuzz
# A few seeds so that short runs start from the path and placeholder forms.
seed() { mkdir -p "$BUILD/corpus/$1"; printf "$3" > "$BUILD/corpus/$1/seed-$2"; }
seed path_fuzz 1 'a.b.0.c\0{"a":{"b":[{"c":1e21}]}}'
seed path_fuzz 2 'l.#.k\0{"l":[{"k":"v"},{"k":[1]},{"x":null}]}'
seed path_fuzz 3 'a\\.b\0{"a.b":"\\u003c","ab?":true}'
seed path_fuzz 4 'n*.?d.#\0{"nested":{"id":[1,2,3]}}'
seed template_fuzz 1 '${a}${a} ${o.k.1.x}'
seed template_fuzz 2 '_.sum([${a}, 1]) + moment().format("YYYY")'
seed template_fuzz 3 '${#$time,date} ${#$u.name}\0{"#project":"p","#$u":{"id":"1","_tableName":"node"}}'
seed template_fuzz 4 "'\${s}'.length + \${{a}}"
# json_fuzz: two bytes of lists to wrap around the text, then the text.
seed json_fuzz 1 '\0\0{"a":[1,2.5,"x\\u00e9",null,true],"b":{"c":{}}}'
seed json_fuzz 2 '\047\016[{"k":1}]'
seed json_fuzz 3 '\047\020"]]"'
seed json_fuzz 4 '\377\377[]'
status=0
for target in path_fuzz template_fuzz json_fuzz; do
  corpus="$BUILD/corpus/$target" findings="$BUILD/findings/$target"
  mkdir -p "$corpus" "$findings"
  # V8 reserves large address ranges; LeakSanitizer is off because V8 keeps
  # process-lifetime allocations on purpose.
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    "$BUILD/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 -timeout=20 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" 2>"$BUILD/$target.log" || status=1
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|ERROR|SUMMARY' "$BUILD/$target.log" || true
  echo "$target: $(ls "$findings" | wc -l) findings"
done
exit $status
