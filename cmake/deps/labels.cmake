# Label printers: libusb-1.0 for the Brother QL bridge, libpng for label images. The tests
# run a loopback DYMO Connect stand-in over TLS, so their binary also links OpenSSL.
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(fc_objs PUBLIC PkgConfig::LIBUSB PkgConfig::LIBPNG)

find_package(OpenSSL REQUIRED)
function(fc_labels_link_tests)
  if(TARGET fc_test_labels)
    target_link_libraries(fc_test_labels PRIVATE OpenSSL::SSL OpenSSL::Crypto)
  endif()
endfunction()
cmake_language(DEFER CALL fc_labels_link_tests)

# The browser tests' emulated Brother printer: a umockdev testbed whose ioctl handler answers
# the status of a roll and records every write (libumockdev-dev).
pkg_check_modules(UMOCKDEV QUIET IMPORTED_TARGET umockdev-1.0)
if(UMOCKDEV_FOUND)
  add_executable(fc-umockdev-brother ${CMAKE_SOURCE_DIR}/tests/labels/umockdev_brother.c)
  target_compile_options(fc-umockdev-brother PRIVATE -Wall -Wextra)
  target_compile_definitions(fc-umockdev-brother PRIVATE _GNU_SOURCE)
  target_link_libraries(fc-umockdev-brother PRIVATE PkgConfig::UMOCKDEV)
else()
  message(STATUS "labels: libumockdev-dev missing; the emulated Brother printer is left out")
endif()
