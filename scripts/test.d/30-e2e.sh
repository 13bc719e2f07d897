#!/usr/bin/env bash
# Browser tests: Playwright (playwright-core) driving Debian's Chromium against the headless
# agent built in build/bin. Every test file starts its own stand-in, agents and browsers, with
# scratch homes, volumes roots and loop-mounted volumes of its own. The stand-in listens on the
# port the pages were built for, so files run at once each run in a network namespace of their
# own (as root, with unshare and ip, iproute2): FC_E2E_JOBS files at a time, a third of the cores unless
# set; elsewhere, or with FC_E2E_JOBS=1, one after another; no file starts beside another while
# the machine's load is above four times its cores or its available memory below 2 GiB. The slowest files start first, so
# that none of them is left to start last. Each file's output is printed once it ends, with its
# time; FC_E2E_FILES (names, space-separated) runs only those.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export FC_BIN_DIR="${FC_BIN_DIR:-$top/build/bin}"
cores=$(nproc)
jobs="${FC_E2E_JOBS:-$(( cores / 3 > 0 ? cores / 3 : 1 ))}"
# The look checks write a screenshot of every route in each colour scheme here, for a reviewer.
export FC_SCREENSHOTS_DIR="${FC_SCREENSHOTS_DIR:-$top/build/screenshots}"
mkdir -p "$FC_SCREENSHOTS_DIR"
cd "$top/tests/e2e"
isolate=()
if [ "$jobs" -gt 1 ]; then
  # A network of its own: the loopback device, and one private link (the two ends of a virtual
  # pair) so that the browser counts itself online, as on a machine with a network.
  net='ip link set lo up && ip link add fc0 type veth peer name fc1 && ip addr add 10.200.0.1/24 dev fc0 &&
    ip link set fc1 up && ip link set fc0 up'
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
     unshare --net -- sh -c "$net" 2>/dev/null; then
    isolate=(unshare --net -- sh -c "$net"' && exec "$@"' sh)
  else
    echo "30-e2e: no network namespaces here (root, unshare and ip): one file at a time"
    jobs=1
  fi
fi

# The files that take longest, slowest first; the others follow in name order.
slow=(looks shipping people overnight faults custody drivetasks verify scanner labels labels-brother backupcopy reports removal
  refresh drivereport run)
if [ -n "${FC_E2E_FILES:-}" ]; then
  read -r -a all <<<"$FC_E2E_FILES"
else
  all=(*.test.mjs)
fi
files=()
for s in "${slow[@]}"; do
  for f in "${all[@]}"; do [ "$f" = "$s.test.mjs" ] && files+=("$f"); done
done
for f in "${all[@]}"; do
  case " ${files[*]} " in *" $f "*) ;; *) files+=("$f") ;; esac
done

work=$(mktemp -d /tmp/fc-e2e-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "30-e2e: ${#files[@]} files, $jobs at a time"
t0=$(date +%s)
declare -A pids=() began=()
passed=()
failed=()
finish() {  # finish <file> <status>
  local took=$(( $(date +%s) - ${began[$1]} ))
  cat "$work/$1.log"
  if [ "$2" -eq 0 ]; then
    passed+=("$1")
    echo "30-e2e: $1: passed in ${took} s"
  else
    failed+=("$1")
    echo "30-e2e: $1: FAILED in ${took} s"
  fi
}
reap() {
  local n
  for n in "${!pids[@]}"; do
    if ! kill -0 "${pids[$n]}" 2>/dev/null; then
      wait "${pids[$n]}"
      finish "$n" $?
      unset "pids[$n]"
    fi
  done
}
# Whether the machine is too busy for one more file: its load over the last minute is above
# four times its cores, or less than 2 GiB of memory is available (a file's browser, agent and
# stand-in take about one); other work than ours counts too. The tests' waits follow states,
# so a busy machine makes a file slower, not failed: the load limit only keeps a machine that
# is already swamped from taking more.
busy() {
  local load avail
  read -r load _ </proc/loadavg 2>/dev/null || return 1
  avail=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
  [ -n "$avail" ] && [ "$avail" -lt 2097152 ] && return 0
  awk -v l="$load" -v c="$cores" 'BEGIN { exit !(l > 4 * c) }'
}
for f in "${files[@]}"; do
  while [ "${#pids[@]}" -ge "$jobs" ]; do wait -n; reap; done
  # While the machine is that busy, a file starts only once another has ended (or none runs).
  while [ "${#pids[@]}" -gt 0 ] && busy; do
    echo "30-e2e: the machine is busy ($(cut -d' ' -f1 /proc/loadavg) load): $f waits for a file to end"
    n=${#pids[@]}
    while [ "${#pids[@]}" -eq "$n" ] && busy; do sleep 5; reap; done
  done
  began[$f]=$(date +%s)
  "${isolate[@]}" node --test "$f" >"$work/$f.log" 2>&1 &
  pids[$f]=$!
done
while [ "${#pids[@]}" -gt 0 ]; do wait -n; reap; done
echo "30-e2e: ${#passed[@]} files passed, ${#failed[@]} failed, in $(( $(date +%s) - t0 )) s"
[ "${#failed[@]}" -eq 0 ] || echo "30-e2e: failed: ${failed[*]}"
[ "${#failed[@]}" -eq 0 ]
