#!/usr/bin/env bash
# Builds the service and runs its main job on local defaults: starts
# redis-server, the document server and stand-ins for the engine gateway, the
# platform's core service and the SMS provider, runs `sms` against them,
# submits one sample SMS job and shows the request the provider received and
# the job's outcome. Pass --keep to leave everything running until Ctrl-C.
#
# To run the service alone against real infrastructure:
#   ./build/sms --conf configs/sms.yaml
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target sms sms_demo
SMS_BINARY_DIR="$PWD/build" SMS_SOURCE_DIR="$PWD" exec ./build/tests/e2e/sms_demo "$@"
