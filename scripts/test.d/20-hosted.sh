#!/usr/bin/env bash
# The hosted-service stand-in: its tests run the real client library against a fresh server.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top/hosted"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
npx tsc --noEmit -p .
npm test
