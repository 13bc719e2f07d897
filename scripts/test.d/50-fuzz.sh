#!/usr/bin/env bash
# Fuzzing of the readers of outside input: builds the libFuzzer targets of tests/fuzz/targets
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/, replays each
# target's kept regression inputs (tests/fuzz/regressions/<target>/), then fuzzes each target
# for FC_FUZZ_SECONDS (30) seconds, FC_FUZZ_JOBS targets at a time (half the cores), seeded
# from tests/fuzz/seeds/<target>/, the seed writer build-fuzz/bin/seed_<target> (when there is
# one), the test fixtures and the shared samples.
# An input that crashes, hangs or runs out of memory is copied into the target's regressions
# folder (keep it in the repository with the fix) and fails the stage.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
secs="${FC_FUZZ_SECONDS:-30}"
cores=$(nproc)
jobs="${FC_FUZZ_JOBS:-$(( cores / 2 > 0 ? cores / 2 : 1 ))}"
build_jobs="${FC_BUILD_JOBS:-$cores}"
samples="${FC_SAMPLES_DIR:-$top/../shared/samples}"
out="$top/build-fuzz"
bin="$out/bin"

command -v clang++ >/dev/null || { echo "50-fuzz: FAILED: clang++ is not installed (scripts/deps/fuzz.apt)"; exit 1; }
echo "50-fuzz: building the fuzz targets"
if ! cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DFC_BUILD_FUZZ=ON -DFC_BUILD_TESTS=OFF >"$out.log" 2>&1 ||
   ! cmake --build "$out" --target fc_fuzz -j "$build_jobs" >>"$out.log" 2>&1; then
  tail -60 "$out.log"
  echo "50-fuzz: FAILED: the fuzz targets did not build"
  exit 1
fi

# Seeds of each target besides tests/fuzz/seeds/<target>: files and folders of the repository,
# and folders of the shared samples.
declare -A fixture_seeds=(
  [cube]="" [cdl]="" [gpmf]="" [dji_srt]="" [iso6709]="" [sony_xml]="" [cam_meta]=""
  [exif]="tests/fixtures/camera" [xmp]="tests/fixtures/camera/side.xmp"
  [plist]="tests/fixtures/drives" [mountinfo]="" [udev]="" [queue]="" [mhl]="" [stored_tree]=""
  [neofinder]=""
)
declare -A sample_seeds=(
  [cube]="cube-lut" [gpmf]="gopro-gpmf" [dji_srt]="dji-srt" [exif]="exif-xmp-jpeg" [xmp]="exif-xmp-jpeg"
)
declare -A max_len=([exif]=262144 [xmp]=65536 [stored_tree]=65536 [gpmf]=16384 [dji_srt]=131072 [neofinder]=65536)

work=$(mktemp -d /tmp/fc-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT

# fuzz_one <target>: replays the regressions, then fuzzes; the log is $work/<target>.log.
fuzz_one() {
  local name=$1 exe="$bin/fuzz_$1" dir="$work/$1" reg="$top/tests/fuzz/regressions/$1"
  local log="$work/$1.log"
  mkdir -p "$dir/corpus" "$dir/found"
  if [ -d "$reg" ] && [ -n "$(ls -A "$reg" 2>/dev/null)" ]; then
    if ! "$exe" -runs=1 "$reg"/* >"$log" 2>&1; then
      echo "regression input failed again" >>"$log"
      return 1
    fi
  fi
  [ -d "tests/fuzz/seeds/$name" ] && cp -r "tests/fuzz/seeds/$name/." "$dir/corpus/"
  [ -d "$reg" ] && cp -r "$reg/." "$dir/corpus/"
  if [ -x "$bin/seed_$name" ] && ! "$bin/seed_$name" "$dir/corpus" >>"$log" 2>&1; then
    echo "the seed writer failed" >>"$log"
    return 1
  fi
  local s
  for s in ${fixture_seeds[$name]:-}; do
    if [ -d "$s" ]; then find "$s" -type f -size -1M -exec cp {} "$dir/corpus/" \;
    elif [ -f "$s" ]; then cp "$s" "$dir/corpus/"; fi
  done
  for s in ${sample_seeds[$name]:-}; do
    if [ -d "$samples/$s" ]; then find "$samples/$s" -type f -size -1M -exec cp {} "$dir/corpus/" \;
    else echo "50-fuzz: $name: samples folder $samples/$s is absent; its seeds are left out"; fi
  done
  "$exe" -max_total_time="$secs" -max_len="${max_len[$name]:-16384}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/found/" "$dir/corpus" >>"$log" 2>&1
  local rc=$?
  if [ -n "$(ls -A "$dir/found")" ]; then
    mkdir -p "$reg"
    cp "$dir/found"/* "$reg/"
    echo "kept $(ls "$dir/found" | tr '\n' ' ')in tests/fuzz/regressions/$name/" >>"$log"
    return 1
  fi
  return "$rc"
}

targets=()
for exe in "$bin"/fuzz_*; do targets+=("${exe##*/fuzz_}"); done
echo "50-fuzz: ${#targets[@]} targets, ${secs} s each, $jobs at a time"
declare -A pids=()
passed=0
failed=()
finish() {  # finish <target> <status>
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "50-fuzz: $1: $(grep -E '^stat::number_of_executed_units' "$work/$1.log" | awk '{print $2}') runs, no fault"
  else
    failed+=("$1")
    echo "50-fuzz: $1: FAILED"
    tail -40 "$work/$1.log" | sed "s/^/  $1: /"
  fi
}
for t in "${targets[@]}"; do
  while [ "${#pids[@]}" -ge "$jobs" ]; do
    wait -n
    for n in "${!pids[@]}"; do
      if ! kill -0 "${pids[$n]}" 2>/dev/null; then wait "${pids[$n]}"; finish "$n" $?; unset "pids[$n]"; fi
    done
  done
  fuzz_one "$t" &
  pids[$t]=$!
done
for n in "${!pids[@]}"; do wait "${pids[$n]}"; finish "$n" $?; done
echo "50-fuzz: ${passed} passed, ${#failed[@]} failed"
[ "${#failed[@]}" -eq 0 ]
