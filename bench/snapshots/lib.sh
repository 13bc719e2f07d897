# Sourced by the snapshot benchmarks (walk_bench.sh, walk_and_verify.sh, verify_bench.sh): the
# fc-invoke to time, the work folder and the test data they share.

# bench_setup PREFIX [work-folder]: sets top (the checkout), inv (FC_INVOKE, default
# build/bin/fc-invoke; the script stops if it is not built), work (the folder given, or a
# temporary one named PREFIX-XXXXXX under /tmp, removed on exit) and exports FC_VOLUMES_ROOT
# as work/Volumes.
bench_setup() {
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  inv=${FC_INVOKE:-$top/build/bin/fc-invoke}
  [ -x "$inv" ] || { echo "build first (scripts/build)"; exit 1; }
  if [ -n "${2:-}" ]; then
    work=$2
  else
    work=$(mktemp -d "/tmp/$1-XXXXXX")
    trap 'rm -rf "$work"' EXIT
  fi
  export FC_VOLUMES_ROOT="$work/Volumes"
  mkdir -p "$FC_VOLUMES_ROOT"
}

# make_tree FOLDER FILES FOLDERS: FILES small files (0 to 96 bytes) spread over FOLDERS
# folders, FILES / FOLDERS to a folder, the folders in groups of 200; made once per size.
make_tree() {
  local tree=$1 files=$2 folders=$3
  mkdir -p "$tree"
  [ -e "$tree/.made-$files-$folders" ] && return
  python3 - "$tree" "$files" "$folders" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = max(1, files // folders)
for d in range(folders):
    p = os.path.join(root, "D%04d" % (d // 200), "S%06d" % d)
    os.makedirs(p, exist_ok=True)
    for f in range(per):
        with open(os.path.join(p, "clip%03d.mov" % f), "wb") as fh:
            fh.write(b"x" * (f % 97))
PY
  touch "$tree/.made-$files-$folders"
}

# make_set FOLDER GIB: GIB of random data in 64 files f01.mov .. f64.mov; made once per size.
make_set() {
  local dir=$1 gib=$2 i
  mkdir -p "$dir"
  [ -e "$dir/.made-$gib" ] && return
  for i in $(seq -w 1 64); do head -c "$(( gib * 1024 / 64 ))M" /dev/urandom > "$dir/f$i.mov"; done
  touch "$dir/.made-$gib"
}

# make_one FOLDER GIB: one file large.mov of GIB random data; made once per size.
make_one() {
  local dir=$1 gib=$2
  mkdir -p "$dir"
  [ -e "$dir/.made-$gib" ] && return
  head -c "${gib}G" /dev/urandom > "$dir/large.mov"
  touch "$dir/.made-$gib"
}
