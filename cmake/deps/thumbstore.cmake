# Image codecs and colour profiles used by the image and ICC bridges and the stills store.
pkg_check_modules(FC_IMG REQUIRED IMPORTED_TARGET
  libturbojpeg libpng libtiff-4 libwebp libheif lcms2)
target_link_libraries(fc_objs PUBLIC PkgConfig::FC_IMG)
