#!/usr/bin/env bash
# Checksums beside xxhsum on cached data, in alternating pairs (ours, then the peer), printing
# the median ratio ours/peer with its range:
#   deep_verify, W workers          vs  ls | xargs -P W -n 1 xxhsum -H64   (SET_GIB in 64 files,
#                                       one xxhsum process per file, W at a time)
#   verify_mhl, W workers           vs  the same xxhsum run, over a list of the same 64 files
#   deep_verify one file, 1 worker  vs  xxhsum -H64 of that file          (ONE_GIB)
# Each timed run repeats its command REPS times in a row (by default the count that makes the
# peer's run of that row take at least a second, the same count for both sides), timed with a
# nanosecond clock and with the CPU time of its children.
# fc-invoke's own start-up (an unknown command) is timed in the same rounds and printed beside,
# since every call of ours pays it.
# Usage: bench/snapshots/verify_bench.sh [work-folder]   (needs scripts/build first)
# SET_GIB (default 2), ONE_GIB (default 2), REPS (default: calibrated per row, see above), WORKERS (default 6), PAIRS (default 7), FC_INVOKE
# (another fc-invoke to time; default build/bin/fc-invoke). The data
# stays in the work folder (a temporary one is removed at the end).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup fc-verify-bench "${1:-}"
set_gib=${SET_GIB:-2}
one_gib=${ONE_GIB:-2}
workers=${WORKERS:-6}
pairs=${PAIRS:-7}
export HOME="$work/home"
card="$FC_VOLUMES_ROOT/Card"
one="$FC_VOLUMES_ROOT/One"
mkdir -p "$HOME"
make_set "$card/clips" "$set_gib"
make_one "$one" "$one_gib"
cat "$card"/clips/*.mov "$one/large.mov" > /dev/null  # into the page cache

# The MHL list of the card: the expected checksums as xxhsum prints them.
(cd "$card" && ls clips/*.mov | xargs -P "$workers" -n 1 xxhsum -H64 2> /dev/null) > "$work/xx_set.txt"
xxhsum -H64 "$one/large.mov" 2> /dev/null > "$work/xx_one.txt"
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
' "$card" "$workers" < "$work/xx_set.txt" > "$work/mhl_args.json"

took() {  # reps command...: runs the command reps times in a row and prints "wall-seconds
          # cpu-seconds" of the whole (CPU = user + system of the runs and their children);
          # the output of the last run stays in $work/out; IDLE=1 accepts a failing command
  python3 - "$work" "${IDLE:-}" "$@" <<'PY' || exit 1
import os, subprocess, sys, time
work, idle, reps, cmd = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
c0 = os.times(); t0 = time.perf_counter_ns()
for _ in range(reps):
    with open(work + "/out", "wb") as out, open(work + "/err", "wb") as err:
        rc = subprocess.call(cmd, stdout=out, stderr=err)
    if rc != 0 and idle != "1":
        sys.stderr.write(open(work + "/err").read()); sys.exit(1)
t1 = time.perf_counter_ns(); c1 = os.times()
cpu = (c1.children_user - c0.children_user) + (c1.children_system - c0.children_system)
print("%.6f %.3f" % ((t1 - t0) / 1e9, cpu))
PY
}
reps_for() {  # command...: REPS, or the count that makes the command's run last a second or more
  if [ -n "${REPS:-}" ]; then echo "$REPS"; return; fi
  took 1 "$@" | awk '{ n = int(1.5 / ($1 > 0.001 ? $1 : 0.001)) + 1; print (n < 1 ? 1 : n) }'
}
check_verify() {  # xxhsum-list: the deep_verify answer carries every file of the list, with
                  # the checksum xxhsum printed for it, and no other file
  python3 -c '
import json, os, sys
a = json.loads(open(sys.argv[1]).read().splitlines()[-1])["ok"]
def files(n):
    if n.get("kind") == "directory" or "children" in n:
        for c in n.get("children", []): yield from files(c)
    else: yield n
got = {f["name"]: (f.get("checksum") or "").lower() for f in files(a["tree"]) if not f["name"].startswith(".")}
want = {}
for line in open(sys.argv[2]):
    h, p = line.split(None, 1)
    want[os.path.basename(p.strip())] = h.lower()
assert got == want, "the checksums differ from xxhsum: %d files, %d listed" % (len(got), len(want))
' "$work/out" "$1"
}
check_mhl() {
  python3 -c '
import json, sys
a = json.loads(open(sys.argv[1]).read().splitlines()[-1])["ok"]
assert a["ok"] == a["total"] == 64, a
' "$work/out"
}

xx_set=(bash -c "ls '$card'/clips/*.mov | xargs -P $workers -n 1 xxhsum -H64")
fc_set=("$inv" deep_verify "{\"path\":\"$card\",\"workers\":$workers}")
fc_mhl=("$inv" verify_mhl "$(cat "$work/mhl_args.json")")
xx_one=(xxhsum -H64 "$one/large.mov")
fc_one=("$inv" deep_verify "{\"path\":\"$one\",\"workers\":1}")

r_set=$(reps_for "${xx_set[@]}")
r_one=$(reps_for "${xx_one[@]}")
r_idle=${REPS:-20}
declare -a s_set s_mhl s_one t_idle
for ((i = 0; i < pairs; i++)); do
  a=$(took "$r_set" "${fc_set[@]}"); check_verify "$work/xx_set.txt"; b=$(took "$r_set" "${xx_set[@]}")
  s_set+=("$a $b")
  a=$(took "$r_set" "${fc_mhl[@]}"); check_mhl; b=$(took "$r_set" "${xx_set[@]}")
  s_mhl+=("$a $b")
  a=$(took "$r_one" "${fc_one[@]}"); check_verify "$work/xx_one.txt"; b=$(took "$r_one" "${xx_one[@]}")
  s_one+=("$a $b")
  t_idle+=("$(IDLE=1 took "$r_idle" "$inv" no_such_command) $r_idle")
done

summary() {  # label, then "ours-wall ours-cpu peer-wall peer-cpu" rows
  local label=$1; shift
  printf '%s\n' "$@" | python3 -c '
import statistics, sys
label = sys.argv[1]
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
r = sorted(a / c for a, _, c, _ in rows)
u = sorted(b / max(d, 0.005) for _, b, _, d in rows)
print("%-48s median ratio %.2f (range %.2f-%.2f over %d pairs; ours %.3f s, peer %.3f s median per timed run); CPU time ratio %.2f (range %.2f-%.2f)" % (
    label, statistics.median(r), r[0], r[-1], len(r),
    statistics.median(a for a, _, _, _ in rows), statistics.median(c for _, _, c, _ in rows),
    statistics.median(u), u[0], u[-1]))
' "$label"
}
echo
echo "workers $workers; set ${set_gib} GiB in 64 files; one file ${one_gib} GiB; cached; each timed run repeats its command $r_set times (set rows), $r_one times (one file)"
summary "deep_verify vs xargs -P$workers -n1 xxhsum -H64" "${s_set[@]}"
summary "verify_mhl vs xargs -P$workers -n1 xxhsum -H64" "${s_mhl[@]}"
summary "deep_verify 1 file 1 worker vs xxhsum -H64" "${s_one[@]}"
printf '%s\n' "${t_idle[@]}" | python3 -c '
import statistics, sys
v = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
w = [a / n for a, _, n in v]; c = [b / n for _, b, n in v]
print("fc-invoke start-up (unknown command): median %.4f s wall (range %.4f-%.4f), %.3f s CPU; included in every ours figure" % (
    statistics.median(w), min(w), max(w), statistics.median(c)))'
