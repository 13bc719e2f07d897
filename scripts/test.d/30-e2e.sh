#!/usr/bin/env bash
# Browser tests: Playwright (playwright-core) driving Debian's Chromium against the headless
# agent built in build/bin. Every test file starts its own stand-in (on a free port; its browser
# maps the built pages' address to it), agent and browser, in scratch folders of its own, so
# FC_E2E_JOBS files run at once (a third of the cores unless set; 1 runs them one by one).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export FC_BIN_DIR="${FC_BIN_DIR:-$top/build/bin}"
cores=$(nproc)
jobs="${FC_E2E_JOBS:-$(( cores / 3 > 0 ? cores / 3 : 1 ))}"
cd "$top/tests/e2e"
echo "30-e2e: $(ls ./*.test.mjs | wc -l) files, $jobs at a time"
exec node --test --test-concurrency="$jobs"
