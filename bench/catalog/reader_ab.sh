#!/usr/bin/env bash
# The stored-tree reader (reading and holding a 1,000,000-node tree from its JSON file) and
# the held-tree searches of this build beside another build (e.g. main's), in alternating pairs
# (ours, then theirs), printing the median ratios ours/theirs with their ranges and the MB/s.
# Usage: bench/catalog/reader_ab.sh <other build dir> [nodes]   (PAIRS, default 7)
# Both build dirs need bench_treecache (-DFC_BUILD_BENCH=ON); ours is $FC_BENCH_BUILD_DIR
# (default build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
other=${1:?usage: reader_ab.sh <other build dir> [nodes]}
nodes=${2:-1000000}
pairs=${PAIRS:-7}
ours_bin="${FC_BENCH_BUILD_DIR:-$top/build}/bin/bench_treecache"
their_bin="$other/bin/bench_treecache"
[ -x "$ours_bin" ] && [ -x "$their_bin" ] || { echo "bench_treecache missing in one of the build dirs"; exit 1; }
work=$(mktemp -d /tmp/fc-reader-ab.XXXXXX)
trap 'rm -rf "$work"' EXIT
payload="$work/payload.json"
"$ours_bin" gen "$payload" "$nodes" > "$work/gen.txt"
cat "$payload" > /dev/null
bytes=$(awk '/^json_bytes/ {print $2}' "$work/gen.txt")

read_s() { "$1" read "$payload" 1 | awk '/^read_best/ {print $2}'; }
held_s() { "$1" ours "$payload" | awk '/^tree_cache_search_held/ {print $2}'; }
rows=()
for ((i = 0; i < pairs; i++)); do
  a=$(read_s "$ours_bin"); b=$(read_s "$their_bin")
  c=$(held_s "$ours_bin"); d=$(held_s "$their_bin")
  rows+=("$a $b $c $d")
  printf '  pair %d: read %.3f s vs %.3f s; slowest held search %.3f s vs %.3f s\n' "$((i + 1))" "$a" "$b" "$c" "$d"
done
printf '%s\n' "${rows[@]}" | python3 -c '
import statistics, sys
bytes = int(sys.argv[1])
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
for name, i in (("reading and holding the tree", 0), ("slowest of 5 held searches", 2)):
    r = sorted(a[i] / a[i + 1] for a in rows)
    ours = statistics.median(a[i] for a in rows); theirs = statistics.median(a[i + 1] for a in rows)
    extra = " (%.0f vs %.0f MB/s of JSON)" % (bytes / 1e6 / ours, bytes / 1e6 / theirs) if i == 0 else ""
    print("%s, ours vs theirs: median ratio %.2f (range %.2f-%.2f over %d pairs; ours %.3f s, theirs %.3f s median)%s" % (
        name, statistics.median(r), r[0], r[-1], len(r), ours, theirs, extra))' "$bytes"
