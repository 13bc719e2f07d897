#!/usr/bin/env bash
# NeoFinder catalogues beside the tools that read the same bytes: a generated catalogue of
# 1,000,000 items and 10,000 thumbnails; neofinder_summaries' work against xxhsum -H64 of the
# file, and neofinder_parse's work against gzip -1 of its answer's JSON text, alternating, in
# several pairs; the median ratio with its range, and the peak memory of the parse.
#   bench/neofinder.sh [items] [thumbs] [pairs]   (builds $FC_BENCH_BUILD_DIR, default
#                                                  build-bench/, with -DFC_BUILD_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
items=${1:-1000000}
thumbs=${2:-10000}
pairs=${3:-5}
bdir=${FC_BENCH_BUILD_DIR:-$top/build-bench}
cmake -S "$top" -B "$bdir" -G Ninja -DFC_BUILD_BENCH=ON >/dev/null
cmake --build "$bdir" --target bench_neofinder -j "${FC_BUILD_JOBS:-$(nproc)}" >/dev/null
bin="$bdir/bin/bench_neofinder"
work=$(mktemp -d /tmp/fc-neofinder-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$bin" gen "$work/c.neofinder7" "$items" "$thumbs" | tee "$work/gen.txt"
cat_bytes=$(awk '/^catalog_bytes/ {print $2}' "$work/gen.txt")
"$bin" parse "$work/c.neofinder7" "$work/answer.json" >/dev/null  # warm the page cache

secs() { date +%s.%N; }
sum_r=()
parse_r=()
for i in $(seq 1 "$pairs"); do
  t0=$(secs); xxhsum -H64 "$work/c.neofinder7" >/dev/null; t1=$(secs)
  xx=$(echo "$t1 - $t0" | bc -l)
  ours=$("$bin" summary "$work/c.neofinder7" | awk '{print $2}')
  sum_r+=("$(echo "$ours / $xx" | bc -l)")
  printf 'pair %d: summary %.3f s, xxhsum -H64 %.3f s\n' "$i" "$ours" "$xx"
  t0=$(secs); gzip -1 -c "$work/answer.json" >/dev/null; t1=$(secs)
  gz=$(echo "$t1 - $t0" | bc -l)
  ours=$("$bin" parse "$work/c.neofinder7" "$work/answer.json" | awk '/^parse/ {print $2}')
  parse_r+=("$(echo "$ours / $gz" | bc -l)")
  printf 'pair %d: parse %.3f s, gzip -1 of the answer %.3f s\n' "$i" "$ours" "$gz"
done
/usr/bin/time -v -o "$work/parse.time" "$bin" parse "$work/c.neofinder7" "$work/answer.json" >"$work/parse.txt"
answer_bytes=$(awk '/^answer_bytes/ {print $2}' "$work/parse.txt")
peak_kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/parse.time")

stats() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "median %.2f (range %.2f to %.2f)", m, a[1], a[NR]}'; }
echo
echo "summary / xxhsum -H64: $(stats "${sum_r[@]}")"
echo "parse / gzip -1 of the answer: $(stats "${parse_r[@]}")"
printf 'parse peak memory: %d KiB; catalogue %d bytes + 3 x answer %d bytes = %d KiB\n' "$peak_kb" "$cat_bytes" \
  "$answer_bytes" "$(( (cat_bytes + 3 * answer_bytes) / 1024 ))"
