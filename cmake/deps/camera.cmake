# Still-image metadata: Exiv2 reads EXIF, IPTC and XMP; libheif takes the metadata blocks
# out of HEIC files.
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
target_link_libraries(fc_objs PUBLIC PkgConfig::EXIV2 PkgConfig::LIBHEIF)
