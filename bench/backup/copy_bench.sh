#!/usr/bin/env bash
# Backup copy beside its peers, in one run: about 2 GiB of mixed files (many small, some of
# 256 MiB and more) from one loop-mounted ext4 volume to another, caches dropped before each
# step. Compares
#   copy_backup_files, read-back off   with  cp -r, then xxhsum -H64 over the copied files
#   copy_backup_files, read-back on    with  cp -r, then xxhsum -H64 over both sides
# Needs root (loop devices). Usage: bench/backup/copy_bench.sh [workers]   (default 4)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
invoke="$top/build/bin/fc-invoke"
workers=${1:-4}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
[ -x "$invoke" ] || { echo "build first (scripts/build)"; exit 1; }

. "$(dirname "$0")/two_volumes.sh"

items="$work/items.json"
python3 - "$src" "$vols/Backup/run" > "$items" <<'PY'
import json, os, sys
src, dst = sys.argv[1], sys.argv[2]
out = []
for d, _, files in os.walk(src):
    for n in files:
        p = os.path.join(d, n)
        rel = os.path.relpath(p, src)
        out.append({"source": p, "dest": os.path.join(dst, rel), "rel": rel, "size": os.path.getsize(p)})
print(json.dumps(out))
PY

drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
secs() { python3 -c "import time; print(time.monotonic())"; }
copy_run() {  # read-back flag
  rm -rf "$vols/Backup/run" "$vols/Backup/cp"; mkdir -p "$vols/Backup/run"; drop
  local args
  args=$(python3 -c "import json,sys; print(json.dumps({'items': json.load(open(sys.argv[1])), 'destRoot': sys.argv[2], 'workers': int(sys.argv[3]), 'readBack': sys.argv[4] == 'true'}))" "$items" "$vols/Backup/run" "$workers" "$1")
  local t0 t1
  t0=$(secs)
  FC_VOLUMES_ROOT="$vols" HOME="$work" "$invoke" copy_backup_files "$args" 2>/dev/null > "$work/answer.json"
  t1=$(secs)
  grep '^\[' "$work/answer.json" | grep 'backupcopy:' | sed 's/.*backupcopy:/  backupcopy:/' >&2 || true
  python3 -c "import json,sys; a=json.loads(open(sys.argv[1]).read().splitlines()[-1])['ok']; assert not a['failed'] and not a['unverified'] and not a['skipped'], (a['failed'][:3], a['skipped'][:3]); print('  ', len(a['copied']), 'files landed')" "$work/answer.json" >&2
  python3 -c "print('%.2f' % ($t1 - $t0))"
}
cp_hash() {  # sides to hash: 1 = copy only, 2 = both; a third argument "sync" flushes the copy
  rm -rf "$vols/Backup/cp" "$vols/Backup/run"; drop
  local t0 t1
  t0=$(secs)
  cp -r "$src" "$vols/Backup/cp"
  [ "${2:-}" = sync ] && sync -f "$vols/Backup/cp"
  find "$vols/Backup/cp" -type f -print0 | xargs -0 xxhsum -H64 > /dev/null
  [ "$1" = 2 ] && find "$src" -type f -print0 | xargs -0 xxhsum -H64 > /dev/null
  t1=$(secs)
  python3 -c "print('%.2f' % ($t1 - $t0))"
}

cp1=$(cp_hash 1)
cp1s=$(cp_hash 1 sync)
fc_off=$(copy_run false)
cp2=$(cp_hash 2)
fc_on=$(copy_run true)
echo
echo "bytes: $total, workers: $workers"
echo "cp -r + xxhsum (copy)          ${cp1}s"
echo "copy_backup_files, read-back off ${fc_off}s   ratio $(python3 -c "print('%.2f' % ($fc_off / $cp1))")"
echo "(cp -r + sync + xxhsum, for the cost of putting the bytes on the disk: ${cp1s}s)"
echo "cp -r + xxhsum (both sides)    ${cp2}s"
echo "copy_backup_files, read-back on  ${fc_on}s   ratio $(python3 -c "print('%.2f' % ($fc_on / $cp2))")"
