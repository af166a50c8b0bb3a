#!/usr/bin/env bash
# Checks the Prometheus files under deploy/prometheus with promtool: the rules'
# syntax, their unit tests (alerts_test.yml) and the sample configuration.
#
#   bash deploy/check.sh
#
# promtool comes with Debian's prometheus package. Without it the check fails,
# unless SMS_SKIP_PROMTOOL=1 is set, which skips it with a notice.
set -euo pipefail
dir="$(cd "$(dirname "$0")/prometheus" && pwd)"

if ! command -v promtool >/dev/null 2>&1; then
  if [ "${SMS_SKIP_PROMTOOL:-0}" = 1 ]; then
    echo "deploy/check.sh: SKIPPED: promtool not found and SMS_SKIP_PROMTOOL=1" >&2
    exit 0
  fi
  echo "deploy/check.sh: promtool not found: install it (apt-get install prometheus)" \
       "or set SMS_SKIP_PROMTOOL=1 to skip these checks" >&2
  exit 1
fi

cd "$dir"
promtool check rules alerts.yml
promtool test rules alerts_test.yml
promtool check config --syntax-only prometheus.yml
echo "deploy/check.sh: rules, rule tests and sample configuration OK"
