# Image codecs and colour profiles used by the image and ICC bridges and the stills store.
pkg_check_modules(FC_IMG REQUIRED IMPORTED_TARGET
  libturbojpeg libjpeg libpng libtiff-4 libwebp lcms2)
target_link_libraries(fc_objs PUBLIC PkgConfig::FC_IMG)
# giflib ships no pkg-config file.
find_library(FC_GIF_LIB gif REQUIRED)
target_link_libraries(fc_objs PUBLIC ${FC_GIF_LIB})
