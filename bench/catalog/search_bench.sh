#!/usr/bin/env bash
# The first name search over a stored tree beside grep, in alternating pairs (ours, then the
# peer), printing the median ratio ours/peer with its range:
#   fc-invoke tree_cache_search in a fresh process: no tree is held, so the search is answered
#   from the payload's text (read whole with the tree reader's checks; a tree is built from
#   it afterwards, on a thread of its own, for the requests that follow: the process ends
#   when the answer is out, whatever that build has done by then)
#   vs grep -ci of the same term over the same JSON text (warm page cache), in two forms:
#   - one line: the payload as written (grep holds the whole 100+ MB line in memory);
#   - line per node: the same payload with a line break before each node, so grep works line
#     by line as it does on text; the goal is set on this form.
# Our answer's match count is checked against the files whose name holds the term.
# then, in one process, the reader alone (MB/s of JSON) and the searches over the held tree.
# Usage: bench/catalog/search_bench.sh [nodes]   (default 1000000; PAIRS, default 7)
# Needs a build configured with -DFC_BUILD_BENCH=ON in $FC_BENCH_BUILD_DIR (default build/);
# FC_INVOKE times another fc-invoke in the pairs.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
nodes=${1:-1000000}
pairs=${PAIRS:-7}
bdir=${FC_BENCH_BUILD_DIR:-$top/build}
inv=${FC_INVOKE:-$bdir/bin/fc-invoke}
bin="$bdir/bin/bench_treecache"
[ -x "$inv" ] && [ -x "$bin" ] || { echo "build first with -DFC_BUILD_BENCH=ON in $bdir"; exit 1; }
work=$(mktemp -d /tmp/fc-search-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
cache="$XDG_DATA_HOME/co.fennelcrag.agent/tree-cache"
mkdir -p "$cache"
payload="$cache/bench-1.json"
"$bin" gen "$payload" "$nodes" | tee "$work/gen.txt"
lines="$cache/bench-2.json"
python3 - "$payload" "$lines" <<'PY'
import sys
t = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(t.replace(b'{"name":', b'\n{"name":'))
PY
want=$(python3 - "$lines" <<'PY'
import sys
n = 0
for l in open(sys.argv[1], "rb"):
    if b'"kind":"file"' in l and b"c017" in l.split(b'"name":"', 1)[1].split(b'"', 1)[0].lower():
        n += 1
print(n)
PY
)
cat "$payload" "$lines" > /dev/null

now() { date +%s.%N; }
took() {
  local t0 t1
  t0=$(now)
  "$@" > "$work/out" 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
ours() { "$inv" tree_cache_search '{"key":"bench-1","query":"c017"}'; }
peer() { grep -ci c017 "$payload"; }
ours_lines() { "$inv" tree_cache_search '{"key":"bench-2","query":"c017"}'; }
peer_lines() { grep -ci c017 "$lines"; }
check_total() {  # the answer names as many matches as the files whose name holds the term
  python3 - "$work/out" "$want" <<'PY'
import base64, json, sys
a = json.loads(open(sys.argv[1]).read().splitlines()[-1])
# a byte answer: {"bytes": base64} (or, from an older fc-invoke, {"ok": [byte values]})
text = base64.b64decode(a["bytes"]) if "bytes" in a else bytes(a["ok"])
got = json.loads(text)["total"]
assert got == int(sys.argv[2]), "search total %d, files named with the term %s" % (got, sys.argv[2])
PY
}
idle() { "$inv" no_such_command || true; }

declare -a rows lrows idles
for ((i = 0; i < pairs; i++)); do
  a=$(took ours)
  check_total
  b=$(took peer)
  rows+=("$a $b")
  a=$(took ours_lines)
  check_total
  b=$(took peer_lines)
  lrows+=("$a $b")
  idles+=("$(took idle)")
done

"$bin" read "$payload" 5 > "$work/read.txt"
"$bin" ours "$payload" > "$work/ours.txt"

echo
printf '%s\n' "${rows[@]}" | python3 -c '
import statistics, sys
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
r = sorted(a / b for a, b in rows)
print("first tree_cache_search (fresh fc-invoke) vs grep -ci, %s: median ratio %.2f (range %.2f-%.2f over %d pairs; ours %.3f s, grep %.3f s median)" % (
    sys.argv[1], statistics.median(r), r[0], r[-1], len(r), statistics.median(a for a, _ in rows), statistics.median(b for _, b in rows)))' "one line"
printf '%s\n' "${lrows[@]}" | python3 -c '
import statistics, sys
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
r = sorted(a / b for a, b in rows)
print("first tree_cache_search (fresh fc-invoke) vs grep -ci, %s: median ratio %.2f (range %.2f-%.2f over %d pairs; ours %.3f s, grep %.3f s median)" % (
    sys.argv[1], statistics.median(r), r[0], r[-1], len(r), statistics.median(a for a, _ in rows), statistics.median(b for _, b in rows)))' "line per node (goal: at most 1.0)"
echo "matches: $want files named with c017, the same total in every answer"
printf '%s\n' "${idles[@]}" | python3 -c '
import statistics, sys
v = [float(l) for l in sys.stdin if l.strip()]
print("fc-invoke start-up (unknown command): median %.3f s; included in each first search" % statistics.median(v))'
awk '/^json_bytes/ {b=$2} END {printf "JSON text: %d bytes\n", b}' "$work/gen.txt"
awk '/^read_median/ {m=$2} /^read_best/ {b=$2} /^read_mb_per_s/ {r=$2} END {printf "reading and holding the tree: median %.3f s, best %.3f s = %d MB/s of JSON (5 rounds)\n", m, b, r}' "$work/read.txt"
awk '/^tree_cache_search_held/ {printf "searches on the held tree: slowest of 5 queries %.3f s\n", $2}' "$work/ours.txt"
