#!/usr/bin/env bash
# Times a persisted capture batch beside ffmpeg doing the same frame work, alternating:
#   ours:  fc-invoke generate_thumbnails, CLIPS 4K clips (H.264 and HEVC, 10 s at 25 fps),
#          3 frames each, hi-res 2048, persisted, frames not returned, WORKERS workers
#   peer:  xargs -P WORKERS ffmpeg, one process per frame (the same 150 positions), each
#          writing a 512 px and a 2048 px JPEG of that frame
# and compares peak resident memory per worker (the batch's peak over its workers; the agent's
# own memory at rest is shown beside it) with one "ffmpeg -threads 1" grab of a clip of each
# kind, alternating, against the mean of the two kinds (the batch holds as many of each).
# Both sides run at the priority the script was started with.
# Usage: bench/stills/capture.sh [work-folder]   (needs fc-invoke built; a temporary work folder
# is removed at the end)
# CLIPS (default 50), PAIRS (default 5) and WORKERS (default the batch's own count) size the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
inv="$top/build/bin/fc-invoke"
if [ -n "${1:-}" ]; then work=$1; else work=$(mktemp -d /tmp/fc-bench-XXXXXX); trap 'rm -rf "$work"' EXIT; fi
clips=${CLIPS:-50}
pairs=${PAIRS:-5}
cores=$(nproc)
default_workers=$(( (3 * cores + 2) / 5 )); [ "$default_workers" -lt 3 ] && default_workers=3
[ "$default_workers" -gt 12 ] && default_workers=12
workers=${WORKERS:-$default_workers}
dir="$work/clips"
mkdir -p "$dir"

# Two 4K sources, each written under CLIPS/2 names (distinct paths, so nothing is cached
# between clips of one run).
if [ ! -e "$dir/.made" ]; then
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=s=3840x2160:r=25:d=10" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 "$dir/src264.mp4"
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=s=3840x2160:r=25:d=10" \
    -c:v libx265 -preset ultrafast -pix_fmt yuv420p -x265-params log-level=error:keyint=25 "$dir/src265.mp4"
  touch "$dir/.made"
fi
rm -f "$dir"/c*.mp4
for i in $(seq 1 "$clips"); do
  if [ $((i % 2)) -eq 0 ]; then ln "$dir/src264.mp4" "$dir/c$i.mp4"; else ln "$dir/src265.mp4" "$dir/c$i.mp4"; fi
done
ls "$dir"/c*.mp4 | sort > "$work/list"
n=$(wc -l < "$work/list")
export XDG_DATA_HOME="$work/xdg"
export FC_VOLUMES_ROOT="$work"  # the clips folder is the drive the batch reads
python3 - "$work/list" "$workers" > "$work/args.json" <<'PY'
import json, sys
paths = [l.strip() for l in open(sys.argv[1]) if l.strip()]
print(json.dumps({"clips": [{"path": p, "treePath": "Bench/" + p.rsplit("/", 1)[1], "decoder": "native"} for p in paths],
                  "framesPerClip": 3, "hiresLongEdge": 2048, "returnFrames": False,
                  "concurrency": int(sys.argv[2]),
                  "persist": {"driveId": "bench", "captureId": "run"}}))
PY
# The same positions the batch takes: 12 %, 50 % and 88 % of 10 s.
: > "$work/peer-jobs"
while read -r p; do
  for t in 1.200 5.000 8.800; do echo "$p $t" >> "$work/peer-jobs"; done
done < "$work/list"
cat "$dir"/src* > /dev/null  # warm the page cache

ours() {
  rm -rf "$XDG_DATA_HOME"
  "$inv" generate_thumbnails "$(cat "$work/args.json")" > "$work/ours.json" 2> /dev/null
}
peer() {
  rm -rf "$work/peer"; mkdir -p "$work/peer"
  xargs -P "$workers" -L 1 sh -c 'o="$0/$(basename "$1").$2"; ffmpeg -nostdin -hide_banner -loglevel error -y \
    -ss "$2" -i "$1" -frames:v 1 -filter_complex "split=2[a][b];[a]scale=512:-1[s];[b]scale=2048:-1[h]" \
    -map "[s]" -frames:v 1 "$o.512.jpg" -map "[h]" -frames:v 1 "$o.2048.jpg"' "$work/peer" < "$work/peer-jobs"
}
secs() {
  local t0 t1
  t0=$(date +%s.%N); "$1"; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

ours
got=$(python3 -c 'import json,sys; a=json.load(open(sys.argv[1]))["ok"]; print(sum(1 for r in a if r["error"] is None))' "$work/ours.json")
stored=$(ls "$XDG_DATA_HOME"/co.fennelcrag.agent/Thumbnails/bench/run | grep -c '_[0-9]\.jpg$' || true)
echo "clips: $n, clips without error: $got, list frames stored: $stored, workers: $workers"
echo "ours:  $inv generate_thumbnails '{\"clips\":[...$n...],\"framesPerClip\":3,\"hiresLongEdge\":2048,\"returnFrames\":false,\"concurrency\":$workers,\"persist\":{...}}'"
echo "peer:  xargs -P $workers ffmpeg -ss T -i CLIP -frames:v 1 (512 and 2048 px JPEGs), $(wc -l < "$work/peer-jobs") frames"
ratios=()
for i in $(seq 1 "$pairs"); do
  a=$(secs ours); b=$(secs peer)
  jpgs=$(ls "$work/peer" | grep -c '\.jpg$' || true)
  [ "$jpgs" -eq $((2 * $(wc -l < "$work/peer-jobs"))) ] || { echo "peer wrote $jpgs JPEGs"; exit 1; }
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$r")
  echo "pair $i: ours ${a}s  peer ${b}s  ratio $r"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "time ratio ours/peer: median %.3f (range %.3f .. %.3f, %d pairs)\n", m, v[1], v[NR], NR }'

# Peak resident memory: the whole batch over its workers, and one single-threaded ffmpeg grab of
# each kind of clip, alternating.
grab() {
  /usr/bin/time -o "$work/t.peer" -f '%M' ffmpeg -nostdin -hide_banner -loglevel error -y -threads 1 -ss 5.000 \
    -i "$1" -frames:v 1 -filter_complex "split=2[a][b];[a]scale=512:-1[s];[b]scale=2048:-1[h]" \
    -map "[s]" -frames:v 1 "$work/m.512.jpg" -map "[h]" -frames:v 1 "$work/m.2048.jpg" > /dev/null 2>&1
  tail -1 "$work/t.peer"
}
rm -rf "$XDG_DATA_HOME"
/usr/bin/time -o "$work/t.rest" -f '%M' "$inv" generate_thumbnails '{"clips":[]}' > /dev/null 2>&1
rest=$(tail -1 "$work/t.rest")
echo "memory: ours  /usr/bin/time -f %M $inv generate_thumbnails (the same batch); at rest (no clips) $rest KiB"
echo "memory: peer  /usr/bin/time -f %M ffmpeg -threads 1 -ss 5.000 -i CLIP -frames:v 1 (512 and 2048 px JPEGs), H.264 and HEVC"
: > "$work/mem"
for i in $(seq 1 "$pairs"); do
  rm -rf "$XDG_DATA_HOME"
  /usr/bin/time -o "$work/t.ours" -f '%M' "$inv" generate_thumbnails "$(cat "$work/args.json")" > /dev/null 2>&1
  o=$(tail -1 "$work/t.ours")
  a=$(grab "$dir/src264.mp4"); b=$(grab "$dir/src265.mp4")
  awk -v i="$i" -v o="$o" -v w="$workers" -v a="$a" -v b="$b" 'BEGIN {
    per = o / w; mean = (a + b) / 2
    printf "pair %d: ours %d KiB for %d workers (%.0f KiB per worker)  peer H.264 %d KiB, HEVC %d KiB (mean %.0f)  ratio %.3f\n",
      i, o, w, per, a, b, mean, per / mean }'
  echo "$o $a $b" >> "$work/mem"
done
awk -v w="$workers" '
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { per = $1 / w; r[NR] = per / (($2 + $3) / 2); lo[NR] = per / $2; hi[NR] = per / $3; p[NR] = per }
  END {
    n = NR; m = median(r, n)
    printf "peak RSS per worker / one ffmpeg -threads 1 grab (mean of H.264 and HEVC): median %.3f (range %.3f .. %.3f, %d pairs)\n", m, r[1], r[n], n
    printf "  against the H.264 grab alone: median %.3f (range %.3f .. %.3f); against the HEVC grab alone: median %.3f (range %.3f .. %.3f)\n",
      median(lo, n), lo[1], lo[n], median(hi, n), hi[1], hi[n]
    printf "  ours per worker: median %.0f KiB (range %.0f .. %.0f)\n", median(p, n), p[1], p[n]
  }' "$work/mem"
