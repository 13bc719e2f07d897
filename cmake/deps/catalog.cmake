# Local scans and the tree cache: zlib for their gzip files, ICU for the full Unicode lower case
# of names and queries.
pkg_check_modules(FC_CATALOG_ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(FC_CATALOG_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(fc_objs PUBLIC PkgConfig::FC_CATALOG_ZLIB PkgConfig::FC_CATALOG_ICU)
