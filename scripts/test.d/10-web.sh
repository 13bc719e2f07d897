#!/usr/bin/env bash
# Front-end unit tests (Vitest).
set -euo pipefail
cd "$(dirname "$0")/../../web"
exec npx --no vitest run
