#!/usr/bin/env bash
# Backup copy beside cp, in alternating pairs (ours, then the peer), printing the median ratio
# ours/peer with its range. About 2 GiB of mixed files (600 of 16 KiB to 1 MiB, six of 256 MiB
# and more) go from one loop-mounted ext4 volume to another, on image files written out whole,
# the source's and both volumes' cached pages dropped before each run:
#   copy_backup_files with read-back, default workers (each file flushed, then read back
#   uncached and compared)
#   vs cp -r, then sync -f of the copy, then xxhsum -H64 over the copy
# in two cases, each its own line:
#   direct io (the goal is set on this one): both loop devices with direct io on, so writes and
#     reads reach the disk, and the peer reads its copy uncached too: between its sync and its
#     xxhsum the copy's cached pages are dropped (posix_fadvise DONTNEED on each copied file,
#     untimed; this machine refuses /proc/sys/vm/drop_caches even to root);
#   buffered: the loop devices go through the image files' page cache, so both read-backs can
#     come from memory.
# Every answer is checked: ours copied all 606 files with the checksums and sizes xxhsum gives
# for the source, and the peer's xxhsum of its copy gives the same.
# Needs root (loop devices) and about 8.5 GB free for the images, removed at the end (the Backup
# image written out, 6 GiB, and the 2.2 GB source).
# Usage: bench/backup/copy_vs_cp.sh   (PAIRS, default 5; WORKERS sets copy_backup_files'
# workers, default: not given; CASES, default "direct buffered"; FC_INVOKE another fc-invoke;
# LARGE_FILES and DST_GIB, defaults 6 and 6, shrink the run for a quick try of the script)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
invoke=${FC_INVOKE:-$top/build/bin/fc-invoke}
pairs=${PAIRS:-5}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
[ -x "$invoke" ] || { echo "build first (scripts/build)"; exit 1; }

FULL_IMAGES=1 DST_GIB=${DST_GIB:-6} . "$(dirname "$0")/two_volumes.sh"
# What xxhsum gives for the source: the checksum and size of each file, by its relative path.
(cd "$src" && find . -type f -print0 | xargs -0 xxhsum -H64 2> /dev/null) > "$work/src.xx"
python3 - "$work/src.xx" "$src" > "$work/want.json" <<'PY'
import json, os, sys
want = {}
for line in open(sys.argv[1]):
    h, p = line.split(None, 1)
    p = os.path.normpath(p.strip())
    want[p] = [h.lower(), os.path.getsize(os.path.join(sys.argv[2], p))]
print(json.dumps(want))
PY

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
assert len(a['copied']) == len(json.load(open(sys.argv[2]))) and not a['failed'] and not a['unverified'] and not a['skipped'], (a['failed'][:3], a['skipped'][:3])
want = json.load(open(sys.argv[2]))
got = {c['rel']: [c['checksum'].lower(), c['size']] for c in a['copied']}
assert got == want, 'our copy differs from the source (checksums or sizes)'
t = a['timings']
print('  ours: plan %d ms, writing %d ms wall, then %d ms to the last landing; summed over threads: read %d, write %d, hash %d, big-file flush %d, flush %d, read-back %d ms' % (
    t['plan_ms'], t['write_wall_ms'], t['finish_wall_ms'], t['read_ms'], t['write_ms'], t['hash_ms'], t['file_sync_ms'],
    t['batch_sync_ms'], t['read_back_ms']), file=sys.stderr)
" "$work/answer.json" "$work/want.json"
  echo "$t1 - $t0" | bc -l
}
uncache() {  # folder: drops the cached pages of every file below it
  python3 - "$1" <<'PY'
import os, sys
for d, _, files in os.walk(sys.argv[1]):
    for n in files:
        fd = os.open(os.path.join(d, n), os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY
}
peer() {  # case
  fresh
  local t0 t1 t2 t3
  t0=$(now)
  cp -r "$src" "$vols/Backup/cp"
  sync -f "$vols/Backup/cp"
  t1=$(now)
  if [ "$1" = direct ]; then uncache "$vols/Backup/cp"; fi
  t2=$(now)
  (cd "$vols/Backup/cp" && find . -type f -print0 | xargs -0 xxhsum -H64 2> /dev/null) > "$work/peer.xx"
  t3=$(now)
  python3 - "$work/peer.xx" "$work/src.xx" <<'PY'
import sys
def load(p):
    return sorted(l.split(None, 1)[0].lower() + " " + l.split(None, 1)[1].strip() for l in open(p))
assert load(sys.argv[1]) == load(sys.argv[2]), "the peer's copy differs from the source"
PY
  echo "$t1 - $t0 + $t3 - $t2" | bc -l
}

summary() {  # case, then "ours peer" rows
  local label=$1; shift
  printf '%s\n' "$@" | python3 -c '
import statistics, sys
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
r = sorted(a / b for a, b in rows)
print("%s: copy_backup_files (read-back, workers %s) vs cp -r + sync -f + xxhsum: median ratio %.2f (range %.2f-%.2f over %d pairs; ours %.2f s, peer %.2f s median)" % (
    sys.argv[1], sys.argv[2], statistics.median(r), r[0], r[-1], len(r), statistics.median(a for a, _ in rows), statistics.median(b for _, b in rows)))
' "$label" "${WORKERS:-default}"
}

declare -a lines
for case_ in ${CASES:-direct buffered}; do
  set_direct_io "$([ "$case_" = direct ] && echo on || echo off)"
  echo "$case_:"
  rows=()
  for ((i = 0; i < pairs; i++)); do
    a=$(ours)
    b=$(peer "$case_")
    printf '  pair %d: ours %.2f s, cp -r + sync -f + xxhsum %.2f s\n' "$((i + 1))" "$a" "$b"
    rows+=("$a $b")
  done
  label=$([ "$case_" = direct ] && echo "direct io, peer reading its copy uncached (goal: at most 1.1)" || echo "buffered loop devices")
  lines+=("$(summary "$label" "${rows[@]}")")
done
echo
printf '%s\n' "${lines[@]}"
