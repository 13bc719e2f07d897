#!/usr/bin/env bash
# Times the clip metadata probe beside its peer in one run, alternating:
#   ours:  fc-invoke probe_clip_meta, CLIPS generated clips, 6 workers, silent
#   peer:  xargs -P 6 ffprobe with the same arguments ("-v quiet -print_format json
#          -show_format -show_streams file:<path>"), at the same scheduling priority as the
#          probe's children (nice 10)
# Each fc-invoke run is a new process, so its ffprobe cache starts empty.
# Usage: bench/video/probe_meta.sh [work-folder]   (needs fc-invoke built)
# CLIPS (default 500) and PAIRS (default 7) size the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
inv="$top/build/bin/fc-invoke"
work=${1:-$(mktemp -d /tmp/fc-bench-XXXXXX)}
clips=${CLIPS:-500}
pairs=${PAIRS:-7}
dir="$work/clips"
mkdir -p "$dir"

if [ ! -e "$dir/.made-$clips" ]; then
  # Tiny distinct clips: H.264 in MP4 and MOV, ProRes in MOV, with audio on some.
  seq 1 "$clips" | xargs -P 4 -I{} sh -c '
    i={}; d="$1"
    case $((i % 3)) in
      0) ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=s=64x48:r=25:d=0.2" \
           -f lavfi -i "sine=f=$((200 + i)):d=0.2" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$d/c$i.mp4" ;;
      1) ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=s=64x48:r=24:d=0.2" \
           -c:v libx264 -pix_fmt yuv420p -timecode 01:00:00:00 "$d/c$i.mov" ;;
      2) ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=s=64x48:r=25:d=0.2" \
           -c:v prores -profile:v 1 "$d/c$i.mov" ;;
    esac' _ "$dir"
  touch "$dir/.made-$clips"
fi
find "$dir" -type f \( -name '*.mp4' -o -name '*.mov' \) | sort > "$work/list"
n=$(wc -l < "$work/list")
python3 - "$work/list" > "$work/args.json" <<'PY'
import json, sys
paths = [l.strip() for l in open(sys.argv[1]) if l.strip()]
print(json.dumps({"clips": [{"path": p, "treePath": p, "decoder": "native"} for p in paths],
                  "workers": 6, "silent": True}))
PY
sed 's/^/file:/' "$work/list" > "$work/peer-list"
cat "$dir"/* > /dev/null  # warm the page cache

ours() {
  "$inv" probe_clip_meta "$(cat "$work/args.json")" > "$work/ours.json"
}
peer() {
  nice -n 10 xargs -P 6 -n 1 -d '\n' ffprobe -v quiet -print_format json -show_format -show_streams \
    < "$work/peer-list" > /dev/null
}
secs() {  # runs a function, prints its wall time in seconds
  local t0 t1
  t0=$(date +%s.%N); "$1"; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

ours > /dev/null  # once to check the answer
got=$(python3 -c 'import json,sys; a=json.load(open(sys.argv[1]))["ok"]; print(sum(1 for r in a if r["meta"]))' "$work/ours.json")
echo "clips: $n, records from the probe: $got"
echo "ours:  $inv probe_clip_meta '{\"clips\":[...$n...],\"workers\":6,\"silent\":true}'"
echo "peer:  nice -n 10 xargs -P 6 -n 1 ffprobe -v quiet -print_format json -show_format -show_streams file:<path>"
ratios=()
for i in $(seq 1 "$pairs"); do
  if (( i % 2 )); then a=$(secs ours); b=$(secs peer); else b=$(secs peer); a=$(secs ours); fi
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$r")
  printf 'pair %d: ours %6.3f s  peer %6.3f s  ratio %s\n' "$i" "$a" "$b" "$r"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median ratio %.3f (range %.3f to %.3f) over %d pairs\n", m, v[1], v[NR], NR }'
