# Drives: libblkid for file-system types and volume UUIDs of mounted devices.
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
target_link_libraries(fc_objs PUBLIC PkgConfig::BLKID)
