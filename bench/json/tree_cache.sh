#!/usr/bin/env bash
# The command channel's JSON through fc-invoke, beside gzip: a scan payload of 1,000,000 nodes
# (the shape bench/treecache_bench.cpp generates) is written by tree_cache_write and read back by
# tree_cache_read, in alternating pairs with gzip -1 / gunzip of the same JSON. Each read-back
# is checked against the payload written. Then a parse-only command (tree_cache_has with the
# same 160 MB argument) gives the argument parse rate and its peak memory over the text.
#   bench/json/tree_cache.sh [nodes] [pairs]     (FC_BIN_DIR defaults to build/bin)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
nodes=${1:-1000000}
pairs=${2:-7}
bin=${FC_BIN_DIR:-$top/build/bin}
[ -x "$bin/fc-invoke" ] || { echo "build first: scripts/build (no $bin/fc-invoke)"; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing (/usr/bin/time)"; exit 1; }
work=$(mktemp -d /tmp/fc-json-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$bin/fc-invoke" "$work" "$nodes" "$pairs" <<'PY'
import base64, json, os, re, statistics, subprocess, sys, time

inv, work, nodes, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), HOME=work)
tree_path = os.path.join(work, "tree.json")
args_path = os.path.join(work, "args.json")

# Days of 25 camera cards, each of 40 clips, every fourth card of 400.
seed = 42
def rnd():
    global seed
    seed ^= (seed << 13) & 0xFFFFFFFFFFFFFFFF
    seed ^= seed >> 7
    seed ^= (seed << 17) & 0xFFFFFFFFFFFFFFFF
    return seed
parts = ['{"tree":{"name":"DRIVE","kind":"directory","children":[']
made, files, total, day = 1, 0, 0, 0
while made < nodes:
    if day: parts.append(",")
    parts.append('{"name":"Day%d","kind":"directory","children":[' % day)
    made += 1
    card = 0
    while card < 25 and made < nodes:
        if card: parts.append(",")
        cn = "A%03dR%d" % (card, day)
        parts.append('{"name":"%s","kind":"directory","children":[' % cn)
        made += 1
        clips = 400 if card % 4 == 3 else 40
        f = 0
        while f < clips and made < nodes:
            if f: parts.append(",")
            size = rnd() % 4000000000
            mod = 1700000000000 + rnd() % 100000000000
            parts.append('{"name":"%sC%03d_%06d.MOV","kind":"file","size":%d,"lastModified":%d,"checksum":"%016x","algo":"xxhash64"}'
                         % (cn, f, made, size, mod, rnd()))
            made += 1; files += 1; total += size; f += 1
        parts.append("]}")
        card += 1
    parts.append("]}")
    day += 1
parts.append(']},"fileCount":%d,"totalBytes":%d,"scannedAt":"2026-01-01T00:00:00.000Z","queued":false}' % (files, total))
tree = "".join(parts).encode()
del parts
with open(tree_path, "wb") as f: f.write(tree)
with open(args_path, "w") as f: json.dump({"key": "bench-1", "payload": tree.decode()}, f, ensure_ascii=False, separators=(",", ":"))
arg_bytes = os.path.getsize(args_path)
print("payload: %d nodes, %d bytes of JSON; tree_cache_write argument %d bytes" % (made, len(tree), arg_bytes))

def timed(cmd, out_path=None, stdin_path=None):
    """Wall seconds and peak resident kB of one run under GNU time."""
    tv = os.path.join(work, "time.txt")
    out = open(out_path, "wb") if out_path else subprocess.DEVNULL
    inp = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v", "-o", tv] + cmd, stdout=out, stdin=inp, stderr=subprocess.PIPE, env=env)
    dt = time.perf_counter() - t0
    if out_path: out.close()
    if stdin_path: inp.close()
    if r.returncode != 0:
        sys.exit("%s failed (%d): %s" % (cmd[0], r.returncode, r.stderr.decode()[-500:]))
    kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(tv).read()).group(1))
    return dt, kb

gz_path, back_path, ours_path = tree_path + ".gz", os.path.join(work, "back.json"), os.path.join(work, "read.txt")

def check_read():
    with open(ours_path, "rb") as f: answer = json.loads(f.read())
    got = base64.b64decode(answer["bytes"], validate=True)
    if got != tree: sys.exit("tree_cache_read answered other bytes than were written")
    with open(back_path, "rb") as f:
        if f.read() != tree: sys.exit("gunzip gave other bytes")

def fmt(kind, rows):
    ratios = [o / t for o, t, _ in rows]
    med = statistics.median(ratios)
    print("%s: median ratio %.2f (range %.2f-%.2f over %d pairs); ours median %.3f s, theirs median %.3f s; peak memory ours %d kB (median), %.2fx of the JSON"
          % (kind, med, min(ratios), max(ratios), len(rows), statistics.median([o for o, _, _ in rows]),
             statistics.median([t for _, t, _ in rows]), statistics.median([k for _, _, k in rows]),
             statistics.median([k for _, _, k in rows]) * 1024 / len(tree)))

writes, reads = [], []
for i in range(pairs):
    def ours_w(): return timed([inv, "tree_cache_write", "@" + args_path])
    def gz_w(): return timed(["gzip", "-1", "-c", tree_path], gz_path)
    def ours_r(): return timed([inv, "tree_cache_read", '{"key":"bench-1"}'], ours_path)
    def gz_r(): return timed(["gunzip", "-c", gz_path], back_path)
    if i % 2 == 0:
        (ow, okw), (tw, _) = ours_w(), gz_w()
        (orr, okr), (tr, _) = ours_r(), gz_r()
    else:
        (tw, _), (ow, okw) = gz_w(), ours_w()
        (tr, _), (orr, okr) = gz_r(), ours_r()
    check_read()
    writes.append((ow, tw, okw)); reads.append((orr, tr, okr))
    print("pair %d: tree_cache_write %.3f s (%d kB) / gzip -1 %.3f s = %.2f;  tree_cache_read %.3f s (%d kB) / gunzip %.3f s = %.2f"
          % (i + 1, ow, okw, tw, ow / tw, orr, okr, tr, orr / tr))
fmt("tree_cache_write vs gzip -1", writes)
fmt("tree_cache_read vs gunzip", reads)
print("read-back checked equal to the payload written in every pair (%d bytes)" % len(tree))

# Parse only: tree_cache_has with the whole write argument, beside the same command with a
# small argument (start-up and dispatch alone).
small = os.path.join(work, "small.json")
with open(small, "w") as f: f.write('{"key":"bench-1","payload":""}')
big_runs, small_runs = [], []
for i in range(5):
    big_runs.append(timed([inv, "tree_cache_has", "@" + args_path]))
    small_runs.append(timed([inv, "tree_cache_has", "@" + small]))
big_s, small_s = statistics.median([t for t, _ in big_runs]), statistics.median([t for t, _ in small_runs])
big_kb, small_kb = statistics.median([k for _, k in big_runs]), statistics.median([k for _, k in small_runs])
print("parse only (tree_cache_has with the %d-byte argument, read from a file and parsed): %.3f s median, %.3f s with a small argument;"
      " parse rate %.0f MB/s; peak memory %d kB = %.2fx of the text (%d kB with the small argument; %.2fx above it)"
      % (arg_bytes, big_s, small_s, arg_bytes / 1e6 / max(big_s - small_s, 1e-6), big_kb, big_kb * 1024 / arg_bytes,
         small_kb, (big_kb - small_kb) * 1024 / arg_bytes))
PY
