#!/usr/bin/env bash
# The hosted-service stand-in: its tests run the real client library against a fresh server,
# on embedded PostgreSQL, then (where a PostgreSQL server can be started) on a throw-away cluster.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top/hosted"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
npx tsc --noEmit -p .
echo "-- hosted on embedded PostgreSQL"
npm test

bindir=""
if command -v initdb >/dev/null && command -v pg_ctl >/dev/null; then
  bindir=$(dirname "$(readlink -f "$(command -v initdb)")")
else
  for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && bindir=$d; done
fi
if [ -z "$bindir" ]; then
  echo "-- hosted on a PostgreSQL server: skipped (no initdb found)"
  exit 0
fi
work=$(mktemp -d /tmp/fc-hosted-pg.XXXXXX)
as=()
if [ "$(id -u)" -eq 0 ]; then chown nobody "$work"; as=(runuser -u nobody --); fi
port=$(( 20000 + RANDOM % 20000 ))
stop() {
  "${as[@]}" "$bindir/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT
"${as[@]}" "$bindir/initdb" -D "$work/data" -U fc --auth=trust >"$work/initdb.log" 2>&1
"${as[@]}" "$bindir/pg_ctl" -D "$work/data" -w -l "$work/server.log" \
  -o "-p $port -k $work -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
echo "-- hosted on a PostgreSQL server"
FC_HOSTED_TEST_DATABASE_URL="postgresql://fc@127.0.0.1:$port/postgres" npm test
