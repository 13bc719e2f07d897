# libFuzzer targets for the readers of outside input, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own (scripts/test.d/50-fuzz.sh):
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
#         -DFC_BUILD_FUZZ=ON -DFC_BUILD_TESTS=OFF
#   cmake --build build-fuzz --target fc_fuzz
# Each tests/fuzz/targets/<name>.cpp becomes build-fuzz/bin/fuzz_<name>. The native modules are
# compiled again with the sanitizers into a static archive, so a target links only the objects
# it reaches (and the front end is not built).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FC_BUILD_FUZZ needs clang (libFuzzer): set CMAKE_CXX_COMPILER=clang++")
endif()

# RapidJSON's own stack offsets a null pointer while empty (pointer-overflow): that check is left out.
set(FC_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize=pointer-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer -g)

set(FC_FUZZ_SOURCES ${FC_BASE_SOURCES} ${FC_SOURCES})
list(FILTER FC_FUZZ_SOURCES EXCLUDE REGEX "/shell/")
add_library(fc_fuzz_objs STATIC ${FC_FUZZ_SOURCES})
# The settings of both object libraries, without the (unsanitised) base objects themselves.
set(fc_inc "")
set(fc_defs "")
set(fc_libs "")
foreach(lib fc_base_objs fc_objs)
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS LINK_LIBRARIES)
    get_target_property(v ${lib} ${prop})
    if(NOT v)
      continue()
    endif()
    if(prop STREQUAL "INCLUDE_DIRECTORIES")
      list(APPEND fc_inc ${v})
    elseif(prop STREQUAL "COMPILE_DEFINITIONS")
      list(APPEND fc_defs ${v})
    else()
      list(APPEND fc_libs ${v})
    endif()
  endforeach()
endforeach()
list(FILTER fc_libs EXCLUDE REGEX "fc_base_objs")
target_include_directories(fc_fuzz_objs PUBLIC ${fc_inc})
target_compile_definitions(fc_fuzz_objs PUBLIC ${fc_defs})
target_link_libraries(fc_fuzz_objs PUBLIC ${fc_libs})
target_compile_options(fc_fuzz_objs PUBLIC ${FC_FUZZ_FLAGS})
target_compile_options(fc_fuzz_objs PRIVATE -fsanitize=fuzzer-no-link)
target_link_options(fc_fuzz_objs PUBLIC -fsanitize=address,undefined)

add_custom_target(fc_fuzz)
file(GLOB FC_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/targets/*.cpp)
foreach(src ${FC_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE fc_fuzz_objs)
  add_dependencies(fc_fuzz fuzz_${name})
endforeach()

# Seed writers: tests/fuzz/seed_<target>.cpp becomes build-fuzz/bin/seed_<target>, which the
# stage runs with the target's corpus folder.
file(GLOB FC_FUZZ_SEEDERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/seed_*.cpp)
foreach(src ${FC_FUZZ_SEEDERS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(fc_fuzz ${name})
endforeach()
