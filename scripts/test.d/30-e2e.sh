#!/usr/bin/env bash
# Browser tests: Playwright (playwright-core) driving Debian's Chromium against the headless
# agent built in build/bin.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export FC_BIN_DIR="${FC_BIN_DIR:-$top/build/bin}"
# The look checks write a screenshot of every route in each colour scheme here, for a reviewer.
export FC_SCREENSHOTS_DIR="${FC_SCREENSHOTS_DIR:-$top/build/screenshots}"
mkdir -p "$FC_SCREENSHOTS_DIR"
cd "$top/tests/e2e"
exec node --test --test-concurrency=1
