# Backup copies: Unicode normalisation (NFC) of destination names for the collision test.
pkg_check_modules(FC_BACKUP_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(fc_objs PUBLIC PkgConfig::FC_BACKUP_ICU)
