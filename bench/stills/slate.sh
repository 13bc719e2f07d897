#!/usr/bin/env bash
# Times slate detection in a capture batch beside the same work done by the command-line tools,
# alternating:
#   ours:  fc-invoke generate_thumbnails with detectSlate, CLIPS generated 10 s slate clips
#          (960x540, the board from 1 to 2 s), one frame per clip, persisted, WORKERS workers
#   peer:  xargs -P WORKERS, one job per clip: the batch's own ffmpeg sample run (frames at
#          0.5, 1.5, 2.5 and 4 s as JPEG) followed by the `tesseract` command over every sample
# Usage: bench/stills/slate.sh [work-folder]   (needs fc-invoke built, qrencode, tesseract)
# CLIPS (default 50), PAIRS (default 5) and WORKERS (default the batch's own count) size the run.
# The peer's tesseract runs with OMP_THREAD_LIMIT=1 (one process per clip is its parallelism);
# ours holds its recognisers to one OpenMP thread itself unless OMP_THREAD_LIMIT is set.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
inv="${FC_BIN_DIR:-$top/build/bin}/fc-invoke"
[ -x "$inv" ] || { echo "bench/stills/slate.sh: no $inv (build first)" >&2; exit 1; }
work=${1:-$(mktemp -d /tmp/fc-slate-bench-XXXXXX)}
clips=${CLIPS:-50}
pairs=${PAIRS:-5}
cores=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)  # nproc itself follows the OpenMP limits
default_workers=$(( (3 * cores + 2) / 5 )); [ "$default_workers" -lt 3 ] && default_workers=3
[ "$default_workers" -gt 12 ] && default_workers=12
workers=${WORKERS:-$default_workers}
dir="$work/clips"
mkdir -p "$dir"

# One slate clip: a black board with its lines (DejaVu Sans Bold) and a QR square beside it on
# grey, shown over testsrc2 from 1 to 2 s; linked under CLIPS names.
if [ ! -e "$dir/.made" ]; then
  font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
  qrencode -s 6 -m 1 -o "$dir/qr.png" "SCENE 12A TAKE 3 ROLL A001"
  filter="[0:v]drawbox=x=120:y=100:w=480:h=340:color=black:t=fill"
  y=115
  for line in "PROD FENNEL" "ROLL A001" "SCENE 12A" "TAKE 3" "01:02:03:04" "12/05/24"; do
    f="$dir/line$y.txt"; printf '%s' "$line" > "$f"
    filter+=",drawtext=fontfile=$font:textfile=$f:fontcolor=white:fontsize=34:x=150:y=$y"
    y=$((y + 55))
  done
  filter+="[b];[b][1:v]overlay=780:170"
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=0x808080:s=960x540 -i "$dir/qr.png" \
    -filter_complex "$filter" -frames:v 1 "$dir/board.png"
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=960x540:r=25:d=10 -loop 1 \
    -i "$dir/board.png" -filter_complex "[0:v][1:v]overlay=0:0:shortest=1:enable='between(t,1,2)'[v]" \
    -map "[v]" -c:v libx264 -pix_fmt yuv420p -g 25 "$dir/src.mp4"
  touch "$dir/.made"
fi
rm -f "$dir"/c*.mp4
for i in $(seq 1 "$clips"); do ln "$dir/src.mp4" "$dir/c$i.mp4"; done
ls "$dir"/c*.mp4 | sort > "$work/list"
n=$(wc -l < "$work/list")
export XDG_DATA_HOME="$work/xdg" XDG_CACHE_HOME="$work/cache"
export FC_VOLUMES_ROOT="$work"  # the clips folder is the drive the batch reads
python3 - "$work/list" "$workers" > "$work/args.json" <<'PY'
import json, sys
paths = [l.strip() for l in open(sys.argv[1]) if l.strip()]
print(json.dumps({"clips": [{"path": p, "treePath": "Bench/" + p.rsplit("/", 1)[1], "decoder": "native"} for p in paths],
                  "framesPerClip": 1, "detectSlate": True, "returnFrames": False,
                  "concurrency": int(sys.argv[2]),
                  "persist": {"driveId": "bench", "captureId": "slates"}}))
PY
cat "$dir/src.mp4" > /dev/null  # warm the page cache

ours() {
  rm -rf "$XDG_DATA_HOME"
  "$inv" generate_thumbnails "$(cat "$work/args.json")" > "$work/ours.json" 2> "$work/ours.events"
}
# One clip: the sample run the batch makes (fps=2 and the frames 1, 3, 5 and 8 of the first
# 4.5 s), then tesseract on each sample.
peer() {
  rm -rf "$work/peer"; mkdir -p "$work/peer"
  xargs -P "$workers" -L 1 sh -c 'o="$0/$(basename "$1")"; mkdir -p "$o"
    ffmpeg -nostdin -hide_banner -loglevel error -y -t 4.5 -i "$1" \
      -vf "fps=2,select='"'"'eq(n\,1)+eq(n\,3)+eq(n\,5)+eq(n\,8)'"'"'" -fps_mode passthrough -q:v 2 "$o/h%04d.jpg"
    for f in "$o"/h*.jpg; do OMP_THREAD_LIMIT=1 tesseract "$f" "${f%.jpg}" --psm 11 -l eng >/dev/null 2>&1; done' \
    "$work/peer" < "$work/list"
}
secs() {
  local t0 t1
  t0=$(date +%s.%N); "$1"; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

ours
found=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    try: e = json.loads(line)
    except ValueError: continue
    if isinstance(e, dict) and e.get("event") == "thumbnails://slates": print(e["payload"]["found"])' "$work/ours.events" | tail -1)
peer
samples=$(ls "$work"/peer/*/h*.jpg | wc -l); texts=$(ls "$work"/peer/*/h*.txt | wc -l)
echo "clips: $n, slates found by ours: ${found:-?}, peer samples: $samples, peer texts: $texts, workers: $workers"
echo "ours:  $inv generate_thumbnails '{\"clips\":[...$n...],\"framesPerClip\":1,\"detectSlate\":true,\"returnFrames\":false,\"concurrency\":$workers,\"persist\":{...}}'"
echo "peer:  xargs -P $workers sh -c 'ffmpeg -t 4.5 -i CLIP -vf fps=2,select=... (4 JPEGs); tesseract SAMPLE --psm 11 -l eng (each)'"
ratios=()
for i in $(seq 1 "$pairs"); do
  a=$(secs ours); b=$(secs peer)
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$r")
  echo "pair $i: ours ${a}s  peer ${b}s  ratio $r"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "time ratio ours/peer: median %.3f (range %.3f .. %.3f, %d pairs)\n", m, v[1], v[NR], NR }'
