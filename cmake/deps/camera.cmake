# Still-image metadata: Exiv2 reads EXIF, IPTC and XMP; libheif takes the metadata blocks
# out of HEIC files. libheif is not linked: bridges/heif_runtime.cpp loads it on first use
# (its headers only are needed here).
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(LIBHEIF REQUIRED libheif)
target_link_libraries(fc_objs PUBLIC PkgConfig::EXIV2)
target_include_directories(fc_objs PUBLIC ${LIBHEIF_INCLUDE_DIRS})
