#!/usr/bin/env bash
# Checksums beside xxhsum on cached data, in alternating pairs (ours, then the peer), printing
# the median ratio ours/peer with its range:
#   deep_verify, W workers          vs  ls | xargs -P W xxhsum -H64   (SET_GIB in 64 files)
#   verify_mhl, W workers           vs  the same xxhsum run, over a list of the same 64 files
#   deep_verify one file, 1 worker  vs  xxhsum -H64 of that file          (ONE_GIB)
# fc-invoke's own start-up (an unknown command) is timed in the same rounds and printed beside,
# since every call of ours pays it.
# Usage: bench/snapshots/verify_bench.sh [work-folder]   (needs scripts/build first)
# SET_GIB (default 2), ONE_GIB (default 2), WORKERS (default 6), PAIRS (default 7), FC_INVOKE
# (another fc-invoke to time; default build/bin/fc-invoke). The data
# stays in the work folder (a temporary one is removed at the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
inv=${FC_INVOKE:-$top/build/bin/fc-invoke}
[ -x "$inv" ] || { echo "build first (scripts/build)"; exit 1; }
set_gib=${SET_GIB:-2}
one_gib=${ONE_GIB:-2}
workers=${WORKERS:-6}
pairs=${PAIRS:-7}
if [ -n "${1:-}" ]; then work=$1; else work=$(mktemp -d /tmp/fc-verify-bench-XXXXXX); trap 'rm -rf "$work"' EXIT; fi
export FC_VOLUMES_ROOT="$work/Volumes"
export HOME="$work/home"
card="$FC_VOLUMES_ROOT/Card"
one="$FC_VOLUMES_ROOT/One"
mkdir -p "$card/clips" "$one" "$HOME"

if [ ! -e "$card/.made-$set_gib" ]; then
  per=$(( set_gib * 1024 / 64 ))
  for i in $(seq -w 1 64); do head -c "${per}M" /dev/urandom > "$card/clips/f$i.mov"; done
  touch "$card/.made-$set_gib"
fi
if [ ! -e "$one/.made-$one_gib" ]; then
  head -c "${one_gib}G" /dev/urandom > "$one/large.mov"
  touch "$one/.made-$one_gib"
fi
cat "$card"/clips/*.mov "$one/large.mov" > /dev/null  # into the page cache

# The MHL list of the card: the expected checksums as xxhsum prints them.
(cd "$card" && ls clips/*.mov | xargs -P "$workers" -n 11 xxhsum -H64) |
  python3 -c '
import json, os, sys
card = sys.argv[1]
exp = []
for line in sys.stdin:
    h, p = line.split(None, 1)
    p = p.strip()
    exp.append({"path": p, "xxhash64": h, "size": os.path.getsize(os.path.join(card, p))})
exp.sort(key=lambda e: e["path"])
print(json.dumps({"mountPoint": card, "expected": exp, "workers": int(sys.argv[2])}))
' "$card" "$workers" > "$work/mhl_args.json"

took() {  # command...: prints "wall-seconds cpu-seconds" (CPU = user + system of the run and its
          # children); IDLE=1 accepts a failing command
  /usr/bin/time -o "$work/time" -f "%e %U %S" "$@" > "$work/out" 2> "$work/err" ||
    [ "${IDLE:-}" = 1 ] || { cat "$work/err" >&2; exit 1; }
  tail -n 1 "$work/time" | awk '{printf "%s %.2f\n", $1, $2 + $3}'
}
check_verify() {  # the deep_verify answer carries every file with a checksum
  python3 -c '
import json, sys
a = json.loads(open(sys.argv[1]).read().splitlines()[-1])["ok"]
def files(n):
    if n.get("kind") == "directory" or "children" in n:
        for c in n.get("children", []): yield from files(c)
    else: yield n
fs = list(files(a["tree"]))
assert fs and all(f.get("checksum") for f in fs), "a file has no checksum"
' "$work/out"
}
check_mhl() {
  python3 -c '
import json, sys
a = json.loads(open(sys.argv[1]).read().splitlines()[-1])["ok"]
assert a["ok"] == a["total"] == 64, a
' "$work/out"
}

xx_set=(bash -c "ls '$card'/clips/*.mov | xargs -P $workers -n 11 xxhsum -H64")
fc_set=("$inv" deep_verify "{\"path\":\"$card\",\"workers\":$workers}")
fc_mhl=("$inv" verify_mhl "$(cat "$work/mhl_args.json")")
xx_one=(xxhsum -H64 "$one/large.mov")
fc_one=("$inv" deep_verify "{\"path\":\"$one\",\"workers\":1}")

declare -a s_set s_mhl s_one t_idle
for ((i = 0; i < pairs; i++)); do
  a=$(took "${fc_set[@]}"); check_verify; b=$(took "${xx_set[@]}")
  s_set+=("$a $b")
  a=$(took "${fc_mhl[@]}"); check_mhl; b=$(took "${xx_set[@]}")
  s_mhl+=("$a $b")
  a=$(took "${fc_one[@]}"); check_verify; b=$(took "${xx_one[@]}")
  s_one+=("$a $b")
  t_idle+=("$(IDLE=1 took "$inv" no_such_command)")
done

summary() {  # label, then "ours-wall ours-cpu peer-wall peer-cpu" rows
  local label=$1; shift
  printf '%s\n' "$@" | python3 -c '
import statistics, sys
label = sys.argv[1]
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
r = sorted(a / c for a, _, c, _ in rows)
u = sorted(b / max(d, 0.005) for _, b, _, d in rows)
print("%-44s median ratio %.2f (range %.2f-%.2f over %d pairs; ours %.3f s, peer %.3f s median); CPU time ratio %.2f (range %.2f-%.2f)" % (
    label, statistics.median(r), r[0], r[-1], len(r),
    statistics.median(a for a, _, _, _ in rows), statistics.median(c for _, _, c, _ in rows),
    statistics.median(u), u[0], u[-1]))
' "$label"
}
echo
echo "workers $workers; set ${set_gib} GiB in 64 files; one file ${one_gib} GiB; cached"
summary "deep_verify vs xargs -P$workers xxhsum -H64" "${s_set[@]}"
summary "verify_mhl vs xargs -P$workers xxhsum -H64" "${s_mhl[@]}"
summary "deep_verify 1 file 1 worker vs xxhsum -H64" "${s_one[@]}"
printf '%s\n' "${t_idle[@]}" | python3 -c '
import statistics, sys
v = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
w = [a for a, _ in v]; c = [b for _, b in v]
print("fc-invoke start-up (unknown command): median %.3f s wall (range %.3f-%.3f), %.2f s CPU; included in every ours figure" % (
    statistics.median(w), min(w), max(w), statistics.median(c)))'
