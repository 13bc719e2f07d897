# Snapshots and the file-system type of volumes: libblkid names what a FUSE block mount holds.
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
target_link_libraries(fc_objs PUBLIC PkgConfig::BLKID)
