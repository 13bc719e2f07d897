#!/usr/bin/env bash
# Backup copy beside cp, in alternating pairs (ours, then the peer), printing the median ratio
# ours/peer with its range. About 2 GiB of mixed files (600 of 16 KiB to 1 MiB, six of 256 MiB
# and more) go from one loop-mounted ext4 volume to another, the source's and both volumes'
# cached pages dropped before each run:
#   copy_backup_files with read-back, default workers (each file flushed, then read back
#   uncached and compared)
#   vs cp -r, then sync -f of the copy, then xxhsum -H64 over the copy
# Needs root (loop devices). Usage: bench/backup/copy_vs_cp.sh   (PAIRS, default 5; WORKERS
# sets copy_backup_files' workers, default: not given; FC_INVOKE another fc-invoke to time)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
invoke=${FC_INVOKE:-$top/build/bin/fc-invoke}
pairs=${PAIRS:-5}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
[ -x "$invoke" ] || { echo "build first (scripts/build)"; exit 1; }

DST_GIB=6 . "$(dirname "$0")/two_volumes.sh"

python3 - "$src" "$vols/Backup/run" "${WORKERS:-}" > "$work/args.json" <<'PY'
import json, os, sys
src, dst, workers = sys.argv[1], sys.argv[2], sys.argv[3]
items = []
for d, _, files in os.walk(src):
    for n in sorted(files):
        p = os.path.join(d, n)
        rel = os.path.relpath(p, src)
        items.append({"source": p, "dest": os.path.join(dst, rel), "rel": rel, "size": os.path.getsize(p)})
args = {"items": items, "destRoot": dst, "readBack": True}
if workers:
    args["workers"] = int(workers)
print(json.dumps(args))
PY

# Drops the cached pages of the source files and of both volumes' image files (this run's own
# files only; the rest of the machine's cache stays).
drop() {
  sync -f "$vols/Backup"
  python3 - "$src" "$work/src.img" "$work/dst.img" <<'PY'
import os, sys
def drop(p):
    fd = os.open(p, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
for d, _, files in os.walk(sys.argv[1]):
    for n in files:
        drop(os.path.join(d, n))
for p in sys.argv[2:]:
    drop(p)
PY
}
fresh() {
  rm -rf "$vols/Backup/run" "$vols/Backup/cp"
  mkdir -p "$vols/Backup/run"
  drop
}
now() { date +%s.%N; }
ours() {
  fresh
  local t0 t1
  t0=$(now)
  FC_VOLUMES_ROOT="$vols" HOME="$work" "$invoke" copy_backup_files "$(cat "$work/args.json")" > "$work/answer.json" 2> "$work/err"
  t1=$(now)
  python3 -c "
import json, sys
a = json.loads(open(sys.argv[1]).read().splitlines()[-1])['ok']
assert len(a['copied']) == 606 and not a['failed'] and not a['unverified'] and not a['skipped'], (a['failed'][:3], a['skipped'][:3])
t = a['timings']
print('  ours: plan %d ms, writing %d ms wall, then %d ms to the last landing; summed over threads: read %d, write %d, hash %d, big-file flush %d, flush %d, read-back %d ms' % (
    t['plan_ms'], t['write_wall_ms'], t['finish_wall_ms'], t['read_ms'], t['write_ms'], t['hash_ms'], t['file_sync_ms'],
    t['batch_sync_ms'], t['read_back_ms']), file=sys.stderr)
" "$work/answer.json"
  echo "$t1 - $t0" | bc -l
}
peer() {
  fresh
  local t0 t1
  t0=$(now)
  cp -r "$src" "$vols/Backup/cp"
  sync -f "$vols/Backup/cp"
  find "$vols/Backup/cp" -type f -print0 | xargs -0 xxhsum -H64 > /dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

declare -a rows
for ((i = 0; i < pairs; i++)); do
  a=$(ours)
  b=$(peer)
  printf '  pair %d: ours %.2f s, cp -r + sync -f + xxhsum %.2f s\n' "$((i + 1))" "$a" "$b"
  rows+=("$a $b")
done
printf '%s\n' "${rows[@]}" | python3 -c '
import statistics, sys
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
r = sorted(a / b for a, b in rows)
print("copy_backup_files (read-back, workers %s) vs cp -r + sync -f + xxhsum: median ratio %.2f (range %.2f-%.2f over %d pairs; ours %.2f s, peer %.2f s median)" % (
    sys.argv[1], statistics.median(r), r[0], r[-1], len(r), statistics.median(a for a, _ in rows), statistics.median(b for _, b in rows)))
' "${WORKERS:-default}"
