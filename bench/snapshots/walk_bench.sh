#!/usr/bin/env bash
# The snapshot walk beside its peers, in alternating pairs (ours, then the peer), on a warm
# page cache, printing the median ratio ours/peer with its range:
#   fc-invoke snapshot_and_hash  vs  find -printf '%s %T@ %p\n'
#   fc-invoke snapshot_and_hash  vs  du -s
# and the walk's peak resident memory above fc-invoke's own at rest, per file, beside find's.
# Each answer is checked against find: the same file count, folder count and total bytes.
# Usage: bench/snapshots/walk_bench.sh [work-folder]   (needs scripts/build first)
# FILES (default 200000) and FOLDERS (default 20000) size the tree (FILES / FOLDERS files per
# folder, the folders in groups of 200); PAIRS (default 5); FC_INVOKE (default build/bin/fc-invoke).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup fc-walk-bench "${1:-}"
files=${FILES:-200000}
folders=${FOLDERS:-20000}
pairs=${PAIRS:-5}
tree="$FC_VOLUMES_ROOT/Tree"
make_tree "$tree" "$files" "$folders"
find "$tree" -printf '%s %T@ %p\n' > /dev/null  # warm the cache

# What find sees: files, folders below the root, bytes.
read -r want_files want_folders want_bytes < <(find "$tree" -mindepth 1 -printf '%y %s\n' |
  awk '$1 == "f" { f++; b += $2 } $1 == "d" { d++ } END { printf "%d %d %d\n", f, d, b }')

took() {  # command...: prints "wall-seconds peak-KiB" (wall from a nanosecond clock, the peak
          # from /usr/bin/time %M, whose own small process is what the command starts from);
          # the output stays in $work/out
  python3 - "$work" "$@" <<'PY' || exit 1
import subprocess, sys, time
work, cmd = sys.argv[1], sys.argv[2:]
with open(work + "/out", "wb") as out, open(work + "/err", "wb") as err:
    t0 = time.perf_counter_ns()
    rc = subprocess.call(["/usr/bin/time", "-o", work + "/time", "-f", "%M"] + cmd, stdout=out, stderr=err)
    t1 = time.perf_counter_ns()
if rc != 0 and cmd[-1] != "no_such_command":
    sys.stderr.write(open(work + "/err").read()); sys.exit(1)
kb = int(open(work + "/time").read().split()[-1])
print("%.6f %d" % ((t1 - t0) / 1e9, kb))
PY
}
check() {  # the walk's answer counts what find counts
  python3 - "$work/out" "$want_files" "$want_folders" "$want_bytes" <<'PY'
import json, sys
a = json.loads(open(sys.argv[1]).read().splitlines()[-1])["ok"]
got = (a["fileCount"], a["folderCount"], a["totalBytes"])
want = tuple(int(x) for x in sys.argv[2:5])
assert got == want, "walk counted %s, find %s (files, folders, bytes)" % (got, want)
PY
}

ours=("$inv" snapshot_and_hash "{\"path\":\"$tree\"}")
find_=(find "$tree" -printf '%s %T@ %p\n')
du_=(du -s "$tree")
idle=$(took "$inv" no_such_command | cut -d' ' -f2)
declare -a rf rd
for ((i = 0; i < pairs; i++)); do
  a=$(took "${ours[@]}"); check; b=$(took "${find_[@]}")
  rf+=("$a $b")
  a=$(took "${ours[@]}"); check; b=$(took "${du_[@]}")
  rd+=("$a $b")
done

echo
echo "tree: $want_files files in $want_folders folders, $want_bytes bytes (each answer counted the same); fc-invoke at rest $idle KiB"
summary() {  # label, then "ours-wall ours-KiB peer-wall peer-KiB" rows
  local label=$1; shift
  printf '%s\n' "$@" | python3 -c '
import statistics, sys
label, files, idle = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
r = sorted(a / c for a, _, c, _ in rows)
kb = statistics.median(b for _, b, _, _ in rows)
print("%-34s median ratio %.2f (range %.2f-%.2f over %d pairs; ours %.3f s, peer %.3f s median); peak ours %d KiB = %.0f B per file (%.0f B above at rest), peer %d KiB" % (
    label, statistics.median(r), r[0], r[-1], len(r), statistics.median(a for a, _, _, _ in rows),
    statistics.median(c for _, _, c, _ in rows), kb, kb * 1024 / files, (kb - idle) * 1024 / files,
    statistics.median(d for _, _, _, d in rows)))
' "$label" "$want_files" "$idle"
}
summary "snapshot_and_hash vs find -printf" "${rf[@]}"
summary "snapshot_and_hash vs du -s" "${rd[@]}"
