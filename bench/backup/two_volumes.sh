# Sourced by the backup benchmarks: two loop-mounted ext4 volumes, Src (3 GiB) and Backup
# (DST_GIB, default 8), in a fresh work folder removed on exit, and on Src the source tree
# "shoot" of about 2 GiB: 600 files of 16 KiB to 1 MiB and six (LARGE_FILES) of 256 MiB and more.
# Sets work, vols, src and total. Needs root. FULL_IMAGES=1 writes the Backup image out whole
# (no holes: the copies' writes land on blocks the disk already holds; Src is only read once
# its tree is written), so that with the loop devices set to direct io writes and reads reach
# the disk; set_direct_io on|off switches both devices.
work=$(mktemp -d /tmp/fc-copy-bench-XXXXXX)
vols="$work/Volumes"
mkdir -p "$vols/Src" "$vols/Backup"
cleanup() {
  umount "$vols/Src" 2>/dev/null || true
  umount "$vols/Backup" 2>/dev/null || true
  [ -n "${ls_src:-}" ] && losetup -d "$ls_src" 2>/dev/null || true
  [ -n "${ls_dst:-}" ] && losetup -d "$ls_dst" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
truncate -s 3G "$work/src.img"
if [ "${FULL_IMAGES:-0}" = 1 ]; then
  dd if=/dev/zero of="$work/dst.img" bs=64M count=$(( ${DST_GIB:-8} * 16 )) conv=fsync status=none
else
  truncate -s "${DST_GIB:-8}G" "$work/dst.img"
fi
mkfs.ext4 -q -F -m 0 -E nodiscard "$work/src.img"
mkfs.ext4 -q -F -m 0 -E nodiscard "$work/dst.img"
ls_src=$(losetup -f --show "$work/src.img")
ls_dst=$(losetup -f --show "$work/dst.img")
mount "$ls_src" "$vols/Src"
mount "$ls_dst" "$vols/Backup"
set_direct_io() {  # on|off: both loop devices; stops the run where the kernel refuses it
  local d want
  want=$([ "$1" = on ] && echo 1 || echo 0)
  for d in "$ls_src" "$ls_dst"; do
    sync -f "$vols/Src"; sync -f "$vols/Backup"
    losetup --direct-io="$1" "$d"
    [ "$(cat "/sys/block/$(basename "$d")/loop/dio")" = "$want" ] || { echo "$d: direct io $1 refused"; exit 1; }
  done
}

echo "making the source tree..."
src="$vols/Src/shoot"
mkdir -p "$src/small" "$src/large"
python3 - "$src" "${LARGE_FILES:-6}" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(1)
for i in range(600):
    d = os.path.join(root, "small", "d%02d" % (i % 20))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "%04d.bin" % i), "wb") as f:
        f.write(os.urandom(rnd.randint(16 * 1024, 1024 * 1024)))
for i in range(int(sys.argv[2])):
    with open(os.path.join(root, "large", "clip%d.mov" % i), "wb") as f:
        for _ in range(256 + 16 * i):
            f.write(os.urandom(1 << 20))
PY
sync
total=$(du -sb "$src" | cut -f1)
echo "source: $(find "$src" -type f | wc -l) files, $total bytes"
