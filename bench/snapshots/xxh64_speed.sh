#!/usr/bin/env bash
# XXH64 on an in-memory buffer: Xxh64Stream (src/common/hash.cpp) beside the xxHash library's
# streaming XXH64, the code xxhsum runs, in alternating pairs; prints the median ratio
# ours/peer with its range and the throughput of each.
# Usage: bench/snapshots/xxh64_speed.sh   GIB (default 2) per run, PAIRS (default 7)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
gib=${GIB:-2}
pairs=${PAIRS:-7}
bin=$(mktemp /tmp/fc-xxh64-speed-XXXXXX)
trap 'rm -f "$bin"' EXIT
${CXX:-c++} -std=c++20 -O2 -I"$top/src" -o "$bin" "$top/bench/snapshots/xxh64_speed.cpp" "$top/src/common/hash.cpp" \
  $(pkg-config --cflags --libs libxxhash)
"$bin" "$gib" "$pairs" | python3 -c '
import statistics, sys
gib = float(sys.argv[1])
loop = sys.stdin.readline().strip()
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
r = sorted(a / b for a, b in rows)
ma = statistics.median(a for a, _ in rows); mb = statistics.median(b for _, b in rows)
print("XXH64 in memory (%s stripe loop), %g GiB in 128 KiB pieces: median ratio %.2f (range %.2f-%.2f over %d pairs); ours %.3f s (%.1f GB/s), xxHash library %.3f s (%.1f GB/s) median" % (
    loop, gib, statistics.median(r), r[0], r[-1], len(r), ma, gib * 2**30 / ma / 1e9, mb, gib * 2**30 / mb / 1e9))
' "$gib"
