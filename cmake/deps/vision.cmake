# The vision bridge: Tesseract for text lines, and only the core and image processing components
# of OpenCV (scaling and board quadrilaterals); pictures are read by our own codecs.
pkg_check_modules(FC_TESSERACT REQUIRED IMPORTED_TARGET tesseract)
find_path(FC_OPENCV_INCLUDE opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(part core imgproc)
  find_library(FC_OPENCV_${part} opencv_${part} REQUIRED)
  list(APPEND FC_OPENCV_LIBS ${FC_OPENCV_${part}})
endforeach()
target_include_directories(fc_objs SYSTEM PUBLIC ${FC_OPENCV_INCLUDE})
target_link_libraries(fc_objs PUBLIC PkgConfig::FC_TESSERACT ${FC_OPENCV_LIBS})
