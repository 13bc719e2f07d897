#!/usr/bin/env bash
# Start-up of the command harness: `fc-invoke host_name '{}'` beside /bin/true, hostname and
# (where it answers) hostnamectl, alternating, in pairs of batches of $2 calls each; prints
# per tool the median time of one call, its ratio to ours (median and range over the pairs)
# and the peak resident memory of one call.
#   bench/invoke.sh [pairs (default 7)] [calls per batch (default 20)]
# Uses build/bin/fc-invoke (or $FC_BIN_DIR/fc-invoke); build it first (scripts/build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-7}
calls=${2:-20}
bin="${FC_BIN_DIR:-$top/build/bin}/fc-invoke"
[ -x "$bin" ] || { echo "bench/invoke.sh: no $bin (build first)" >&2; exit 1; }
work=$(mktemp -d /tmp/fc-invoke-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A home of its own, so the run reads no one's settings.
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"

ours=("$bin" host_name '{}')
others=("true:/bin/true" "hostname:hostname")
if hostnamectl --pretty >/dev/null 2>&1; then others+=("hostnamectl:hostnamectl --pretty"); fi

"${ours[@]}" >/dev/null || { echo "bench/invoke.sh: ${ours[*]} failed" >&2; exit 1; }

# Seconds for one batch of calls of a command.
batch() {
  local t0 t1 i
  t0=$(date +%s%N)
  for ((i = 0; i < calls; i++)); do "$@" >/dev/null 2>&1; done
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / calls ))"  # nanoseconds per call
}
peak_kb() {
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1 || true
  tail -1 "$work/peak"
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo "command: ${ours[*]}   ($pairs pairs of $calls calls each, alternating)"
printf '%-34s %12s %22s %14s\n' "tool" "ms per call" "ours / tool (range)" "peak RSS KiB"
ours_kb=$(peak_kb "${ours[@]}")
: >"$work/ours.ns"
for entry in "${others[@]}"; do
  name=${entry%%:*}
  read -r -a cmd <<<"${entry#*:}"
  : >"$work/$name.ns"
  : >"$work/$name.ratio"
  for ((p = 0; p < pairs; p++)); do
    # Alternate which side goes first.
    if ((p % 2 == 0)); then a=$(batch "${ours[@]}"); b=$(batch "${cmd[@]}"); else b=$(batch "${cmd[@]}"); a=$(batch "${ours[@]}"); fi
    echo "$a" >>"$work/ours.ns"
    echo "$b" >>"$work/$name.ns"
    echo "$a $b" | awk '{printf "%.4f\n", $1 / $2}' >>"$work/$name.ratio"
  done
  ms=$(median <"$work/$name.ns" | awk '{printf "%.3f", $1 / 1e6}')
  r=$(median <"$work/$name.ratio")
  lo=$(sort -g "$work/$name.ratio" | head -1)
  hi=$(sort -g "$work/$name.ratio" | tail -1)
  printf '%-34s %12s %22s %14s\n' "${entry#*:}" "$ms" "$(printf '%.2f (%.2f-%.2f)' "$r" "$lo" "$hi")" "$(peak_kb "${cmd[@]}")"
done
printf '%-34s %12s %22s %14s\n' "fc-invoke host_name '{}'" "$(median <"$work/ours.ns" | awk '{printf "%.3f", $1 / 1e6}')" "" "$ours_kb"
echo "libraries fc-invoke loads: $(LD_TRACE_LOADED_OBJECTS=1 "$bin" | grep -c '=>\|ld-linux')"
