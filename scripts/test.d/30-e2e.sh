#!/usr/bin/env bash
# Browser tests: Playwright (playwright-core) driving Debian's Chromium against the headless
# agent built in build/bin.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export FC_BIN_DIR="${FC_BIN_DIR:-$top/build/bin}"
cd "$top/tests/e2e"
exec node --test --test-concurrency=1
