# Libraries that the agent and fc-invoke load on first use. A plain command or a headless agent
# that never reads a video, an image, a label printer, a web address or a picture's text maps
# none of them. The features keep linking their libraries as usual (cmake/deps/); here the
# chosen ones are taken off the link of every target with the FC_LAZY_LINK property and
# replaced by stubs that cmake/lazy_link.py writes from the objects' references. The tests
# link the libraries directly.
#
# Not on first use: libraries whose data (vtables, typeinfo) the code refers to — ICU, exiv2,
# spdlog — and the small ones every run needs (libstdc++, zlib, fmt, xxhash).
set(FC_LAZY_LINK_NAMES
  sodium curl crypto archive blkid gio-2.0 gobject-2.0 glib-2.0 usb-1.0 turbojpeg jpeg png16 tiff webp lcms2 gif
  avformat avcodec swscale avutil tesseract opencv_core opencv_imgproc cairo netcdf hdf5)
option(FC_LAZY_LINK "Load the heavier libraries of the agent and fc-invoke on first use" ON)

function(fc_lazy_link_setup)
  if(NOT FC_LAZY_LINK OR FC_SANITIZE OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  list(JOIN FC_LAZY_LINK_NAMES "|" names)
  string(REPLACE "." "\\." names "${names}")
  set(lazy_re "/lib(${names})\\.so[.0-9]*$")
  set(off "$<NOT:$<BOOL:$<TARGET_PROPERTY:FC_LAZY_LINK>>>")
  set(lazy_paths "")
  set(kept_paths "")
  set(seen "")
  # Wraps each lazily loaded library of `items` so that it drops out of an FC_LAZY_LINK link;
  # imported targets are rewritten in place (once each).
  macro(fc_lazy_rewrite out_var)
    set(${out_var} "")
    foreach(item ${ARGN})
      if(TARGET "${item}")
        get_target_property(imported "${item}" IMPORTED)
        get_target_property(location "${item}" IMPORTED_LOCATION)
        if(imported AND location AND location MATCHES "${lazy_re}")
          list(APPEND lazy_paths "${location}")
          list(APPEND ${out_var} "$<${off}:${item}>")
          continue()
        endif()
        if(imported AND location AND location MATCHES "\\.so")
          list(APPEND kept_paths "${location}")
        endif()
        if(imported AND NOT item IN_LIST seen)
          list(APPEND seen "${item}")
          get_target_property(inner "${item}" INTERFACE_LINK_LIBRARIES)
          if(inner)
            set(rewritten "")
            foreach(lib ${inner})
              if(lib MATCHES "${lazy_re}")
                list(APPEND lazy_paths "${lib}")
                list(APPEND rewritten "$<${off}:${lib}>")
              else()
                if(lib MATCHES "^/.*\\.so")
                  list(APPEND kept_paths "${lib}")
                endif()
                list(APPEND rewritten "${lib}")
              endif()
            endforeach()
            set_property(TARGET "${item}" PROPERTY INTERFACE_LINK_LIBRARIES "${rewritten}")
          endif()
        endif()
        list(APPEND ${out_var} "${item}")
      elseif(item MATCHES "${lazy_re}")
        list(APPEND lazy_paths "${item}")
        list(APPEND ${out_var} "$<${off}:${item}>")
      else()
        if(item MATCHES "^/.*\\.so")
          list(APPEND kept_paths "${item}")
        endif()
        list(APPEND ${out_var} "${item}")
      endif()
    endforeach()
  endmacro()
  foreach(t fc_base_objs fc_objs)
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    fc_lazy_rewrite(new_links ${links})
    set_property(TARGET ${t} PROPERTY INTERFACE_LINK_LIBRARIES "${new_links}")
  endforeach()
  list(REMOVE_DUPLICATES lazy_paths)
  list(REMOVE_DUPLICATES kept_paths)
  foreach(so libstdc++.so libc.so.6 libm.so.6 libgcc_s.so.1)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${so} OUTPUT_VARIABLE p OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${p}")
      list(APPEND kept_paths "${p}")
    endif()
  endforeach()

  # OpenCV's and Tesseract's headers let GCC guess the class of an object and compare its
  # vtable address, which would tie the program to those libraries' data.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/bridges/vision.cpp APPEND PROPERTY COMPILE_OPTIONS -fno-devirtualize-speculatively)
  endif()

  set(out ${CMAKE_BINARY_DIR}/generated/lazy_link.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/lazy_link.py --out ${out}
      --lazy ${lazy_paths} --keep ${kept_paths}
      --objects $<TARGET_OBJECTS:fc_objs> $<TARGET_OBJECTS:fc_base_objs>
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_link.py $<TARGET_OBJECTS:fc_objs> $<TARGET_OBJECTS:fc_base_objs>
    COMMENT "Writing the stubs of the libraries loaded on first use"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_library(fc_lazy_link OBJECT ${out})
  foreach(exe ${ARGN})
    set_target_properties(${exe} PROPERTIES FC_LAZY_LINK ON)
    target_sources(${exe} PRIVATE $<TARGET_OBJECTS:fc_lazy_link>)
    target_link_libraries(${exe} PRIVATE ${CMAKE_DL_LIBS})
  endforeach()
  # The start-up test checks what these programs map.
  cmake_language(DEFER CALL fc_lazy_link_tell_tests)
endfunction()

function(fc_lazy_link_tell_tests)
  if(TARGET fc_test_app)
    target_compile_definitions(fc_test_app PRIVATE FC_LAZY_LINK_BUILT=1)
  endif()
endfunction()
