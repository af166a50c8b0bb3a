#!/usr/bin/env bash
# Formats the C++ sources with clang-format, or with --check lists the files
# that differ from their formatted form and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.h' '*.cpp' '*.cc')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
  echo "format: ok (${#files[@]} files)"
else
  clang-format -i "${files[@]}"
fi
