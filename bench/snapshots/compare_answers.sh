#!/usr/bin/env bash
# Checks that two builds of fc-invoke answer snapshot_and_hash, read_tree_now and deep_verify byte for byte
# alike: on a tree of awkward names (bytes that are not UTF-8, names that read alike once
# replaced, case and Unicode case, quotes, backslashes, control characters, skipped names,
# links, empty and nested folders, unfinished copies) and, when given, on further folders.
# Usage: bench/snapshots/compare_answers.sh OLD_FC_INVOKE NEW_FC_INVOKE [work-folder [extra-folder...]]
# Extra folders must lie inside the work folder's "Volumes". Exits non-zero on any difference.
set -euo pipefail
old=$1 new=$2
work=${3:-$(mktemp -d /tmp/fc-compare-XXXXXX)}
shift $(( $# < 3 ? $# : 3 ))
export FC_VOLUMES_ROOT="$work/Volumes"
odd="$FC_VOLUMES_ROOT/Odd"
rm -rf "$odd"
mkdir -p "$odd"

python3 - "$odd" <<'PY'
import os, sys
root = os.fsencode(sys.argv[1])
def mk(rel, size=None, mtime=None):
    p = os.path.join(root, rel)
    if size is None:
        os.makedirs(p, exist_ok=True)
        return p
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as fh:
        fh.write(b"y" * size)
    if mtime is not None:
        os.utime(p, ns=(mtime, mtime))
    return p
names = [b"B.mov", b"a.mov", b"A.mov", b"a-b", b"a.b", b"a_", b"\xc3\x89t\xc3\xa9.mov", b"\xc3\xa9t\xc3\xa9.mov",
         b"stra\xc3\x9fe", b"\xc4\xb0stanbul", b"quote\"d", b"back\\slash", b"tab\tname", b"nl\nname",
         b"ctl\x01\x1f", b"del\x7f", b"emoji\xf0\x9f\x8e\xac", b"bad\xff", b"bad\xfe", b"bad\xc3", b"\xed\xa0\x80sur",
         b"over\xf4\x90\x80\x80", b"long" + b"x" * 200, b"x.fcpartial", b"y.fcpartial", b".hidden", b"0", b"9", b"10"]
for i, n in enumerate(names):
    mk(n, size=i % 5, mtime=1700000000123456789 + i * 1000000)
# Folders whose names read alike once replaced, beside files that do too.
for d, files in [(b"dup\xff", [b"b", b"d", b"same"]), (b"dup\xfe", [b"a", b"c", b"same"]), (b"dup\xfd", [])]:
    mk(d)
    for j, f in enumerate(files):
        mk(os.path.join(d, f), size=j, mtime=1600000000000000000 + j)
mk(b"dup\xfc", size=7)
mk(b"a/inner/deeper/file.txt", size=3, mtime=0)
mk(b"a-c/x", size=1)
mk(b"a.c/y", size=2)
mk(b"a0/z", size=2)
mk(b"Z")
mk(b"empty")
mk(b".Trashes/t", size=1)
mk(b".DS_Store", size=1)
mk(b"sub/.DS_Store", size=1)
mk(b"sub/.fseventsd/q", size=1)
os.symlink(b"a", os.path.join(root, b"link-to-a"))
os.symlink(b"nowhere", os.path.join(root, b"dangling"))
os.mkfifo(os.path.join(root, b"fifo"))
p = [b"d"] * 40
mk(os.path.join(*p, b"bottom.bin"), size=5)
try:
    os.setxattr(os.path.join(root, b"x.fcpartial"), b"user.com.fennelcrag.partial-of", b"clip.mov", follow_symlinks=False)
    os.setxattr(os.path.join(root, b"y.fcpartial"), b"user.com.fennelcrag.partial-of", b"a/b", follow_symlinks=False)
except OSError:
    pass
PY

fail=0
check() {  # label, command, args
  local label=$1 cmd=$2 args=$3
  # The answer is the last line of standard output (older builds also logged there).
  "$old" "$cmd" "$args" 2> /dev/null | tail -n 1 > "$work/old.out" || true
  "$new" "$cmd" "$args" 2> /dev/null | tail -n 1 > "$work/new.out" || true
  if cmp -s "$work/old.out" "$work/new.out"; then
    printf 'same       %-16s %s (%d bytes)\n' "$cmd" "$label" "$(stat -c %s "$work/new.out")"
  else
    printf 'DIFFERENT  %-16s %s\n' "$cmd" "$label"
    cmp "$work/old.out" "$work/new.out" | head -1 || true
    fail=1
  fi
}
json_path() { python3 -c 'import json,sys; print(json.dumps({"path": sys.argv[1]}))' "$1"; }
for dir in "$odd" "$odd/a" "$odd/empty" "$@"; do
  args=$(json_path "$dir")
  check "$dir" snapshot_and_hash "$args"
  check "$dir" read_tree_now "$args"
done
check "$odd" deep_verify "$(python3 -c 'import json,sys; print(json.dumps({"path": sys.argv[1], "workers": 3}))' "$odd")"
check "(a file)" snapshot_and_hash "$(json_path "$odd/a.mov")"
exit $fail
