#!/usr/bin/env bash
# Times the walk and deep verification beside their peers in one run:
#   walk:   fc-invoke snapshot_and_hash  vs  find -printf '%s %T@ %p\n'  (warm page cache)
#   verify: fc-invoke deep_verify, 6 workers  vs  six parallel xxhsum -H64; one big file with
#           1 worker vs one xxhsum -H64
# Usage: bench/snapshots/walk_and_verify.sh [work-folder]   (needs scripts/build first)
# FILES (default 200000) and FOLDERS (default 20000) size the walk tree; VERIFY_GIB (default 4)
# the verification set (64 files), ONE_GIB (default 1) the single large file. Peak memory
# comes from /usr/bin/time. The data stays in the work folder (a temporary one is removed at the end).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup fc-bench "${1:-}"
files=${FILES:-200000}
folders=${FOLDERS:-20000}
gib=${VERIFY_GIB:-4}
one_gib=${ONE_GIB:-1}
tree="$FC_VOLUMES_ROOT/Tree"
big="$FC_VOLUMES_ROOT/Big"
one="$FC_VOLUMES_ROOT/One"
make_tree "$tree" "$files" "$folders"
make_set "$big" "$gib"
make_one "$one" "$one_gib"

timed() {  # label, command...
  local label=$1; shift
  /usr/bin/time -o "$work/time" -f "%e %M" "$@" > /dev/null 2> "$work/err" || { cat "$work/err"; exit 1; }
  read -r secs kb < "$work/time"
  printf '%-34s %8.2f s  peak %8d KiB\n' "$label" "$secs" "$kb"
}

per_file() {  # peak KiB of the last timed run, less fc-invoke's own, per file
  read -r _ kb < "$work/time"
  awk -v kb="$kb" -v base="$base_kb" -v n="$files" \
    'BEGIN { printf "%-34s %8.0f B per file (%d KiB above fc-invoke idle, %d KiB)\n", "  walk memory", (kb - base) * 1024 / n, kb - base, base }'
}

find "$tree" -printf '%s %T@ %p\n' > /dev/null  # warm the cache
/usr/bin/time -o "$work/time" -f "%e %M" "$inv" no_such_command > /dev/null 2>&1 || true
base_kb=$(tail -n 1 "$work/time" | cut -d" " -f2)
printf '%-34s %8s    peak %8d KiB\n' "fc-invoke idle (unknown command)" "" "$base_kb"
timed "find -printf" find "$tree" -printf '%s %T@ %p\n'
timed "snapshot_and_hash" "$inv" snapshot_and_hash "{\"path\":\"$tree\"}"
per_file
timed "find -printf (again)" find "$tree" -printf '%s %T@ %p\n'
timed "snapshot_and_hash (again)" "$inv" snapshot_and_hash "{\"path\":\"$tree\"}"
per_file

cat "$big"/*.mov > /dev/null
timed "6 x xxhsum -H64" bash -c "ls '$big'/*.mov | xargs -P6 -n11 xxhsum -H64"
timed "deep_verify workers 6" "$inv" deep_verify "{\"path\":\"$big\",\"workers\":6}"
cat "$one/large.mov" > /dev/null
timed "xxhsum -H64 one large file" xxhsum -H64 "$one/large.mov"
timed "deep_verify one file, 1 worker" "$inv" deep_verify "{\"path\":\"$one\",\"workers\":1}"
