#!/usr/bin/env bash
# Builds the service and runs it on local defaults with the sample configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target sms
exec ./build/sms --conf configs/sms.yaml
