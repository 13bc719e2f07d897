# The shell's updater plugin: libcurl for the release description and the archive, libsodium
# for minisign signatures. Its tests sign releases with Debian's minisign.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBSODIUM REQUIRED IMPORTED_TARGET libsodium)
# Part of the shell core (fc_base_objs), so the shell alone links them too.
target_link_libraries(fc_base_objs PUBLIC PkgConfig::LIBCURL PkgConfig::LIBSODIUM)
