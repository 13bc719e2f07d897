#!/usr/bin/env bash
# Front-end checks: the TypeScript type check, then the unit tests (Vitest).
set -euo pipefail
cd "$(dirname "$0")/../../web"
npx --no tsc --noEmit
exec npx --no vitest run
