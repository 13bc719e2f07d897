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
