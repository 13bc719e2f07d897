#!/usr/bin/env bash
# Tree cache beside gzip: a generated payload of 1,000,000 nodes is written and read back by
# tree_cache_write / tree_cache_read, and compressed and decompressed by gzip -1 / gunzip, in
# one run; then tree_cache_search over the held tree, and the peak memory of each side.
#   bench/treecache.sh [nodes]     (builds $FC_BENCH_BUILD_DIR, default build-bench/, with
#                                   -DFC_BUILD_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
nodes=${1:-1000000}
bdir=${FC_BENCH_BUILD_DIR:-$top/build-bench}
cmake -S "$top" -B "$bdir" -G Ninja -DFC_BUILD_BENCH=ON >/dev/null
cmake --build "$bdir" --target bench_treecache -j "$(nproc)" >/dev/null
bin="$bdir/bin/bench_treecache"
work=$(mktemp -d /tmp/fc-treecache-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$bin" gen "$work/payload.json" "$nodes" | tee "$work/gen.txt"
json_bytes=$(awk '/^json_bytes/ {print $2}' "$work/gen.txt")

secs() { date +%s.%N; }
peak_kb() { awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$1"; }

t0=$(secs); /usr/bin/time -v -o "$work/gz.time" gzip -1 -c "$work/payload.json" >"$work/payload.json.gz"; t1=$(secs)
gzip_s=$(echo "$t1 - $t0" | bc -l)
t0=$(secs); /usr/bin/time -v -o "$work/gunz.time" gunzip -c "$work/payload.json.gz" >/dev/null; t1=$(secs)
gunzip_s=$(echo "$t1 - $t0" | bc -l)

/usr/bin/time -v -o "$work/ours.time" "$bin" ours "$work/payload.json" | tee "$work/ours.txt"
write_s=$(awk '/^tree_cache_write / {print $2}' "$work/ours.txt")
read_s=$(awk '/^tree_cache_read / {print $2}' "$work/ours.txt")
search_s=$(awk '/^tree_cache_search_held / {print $2}' "$work/ours.txt")
ours_kb=$(peak_kb "$work/ours.time")

echo
printf '%-34s %10s %10s %8s\n' "step" "ours (s)" "gzip (s)" "ratio"
printf '%-34s %10.3f %10.3f %8.2f\n' "tree_cache_write vs gzip -1" "$write_s" "$gzip_s" "$(echo "$write_s / $gzip_s" | bc -l)"
printf '%-34s %10.3f %10.3f %8.2f\n' "tree_cache_read vs gunzip" "$read_s" "$gunzip_s" "$(echo "$read_s / $gunzip_s" | bc -l)"
printf '%-34s %10.3f\n' "tree_cache_search (held tree)" "$search_s"
printf '%-34s %10d KiB (%.2fx of the %d-byte JSON)\n' "peak memory, ours" "$ours_kb" "$(echo "$ours_kb * 1024 / $json_bytes" | bc -l)" "$json_bytes"
printf '%-34s %10d KiB\n' "peak memory, gzip -1" "$(peak_kb "$work/gz.time")"
printf '%-34s %10d KiB\n' "peak memory, gunzip" "$(peak_kb "$work/gunz.time")"
