# One test binary per folder under tests/ (tests/common, tests/snapshots, ...), built from
# every *_test.cpp in it. Helpers shared by the tests live in tests/support.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB FC_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(fc_test_support OBJECT ${FC_TEST_SUPPORT} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_link_libraries(fc_test_support PUBLIC fc_objs GTest::gtest GTest::gmock)
target_include_directories(fc_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(fc_test_support PRIVATE ${FC_WARNINGS})
target_compile_definitions(fc_test_support PRIVATE FC_BIN_DIR="${CMAKE_BINARY_DIR}/bin")

file(GLOB FC_TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${FC_TEST_DIRS})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(area ${dir} NAME)
  file(GLOB_RECURSE area_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT area_tests)
    continue()
  endif()
  set(target fc_test_${area})
  add_executable(${target} ${area_tests})
  target_compile_options(${target} PRIVATE ${FC_WARNINGS})
  if(area STREQUAL "shell")
    # The shell without the application: its tests link the layers below the features only.
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/tempdir.cpp)
    target_link_libraries(${target} PRIVATE fc_base_objs GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  else()
    target_link_libraries(${target} PRIVATE fc_test_support fc_objs GTest::gtest_main)
  endif()
  if(area STREQUAL "gtk" AND TARGET fc_gtk_objs)
    target_link_libraries(${target} PRIVATE fc_gtk_objs)
  endif()
  target_compile_definitions(${target} PRIVATE
    FC_TEST_DIR="${CMAKE_SOURCE_DIR}/tests"
    FC_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/../shared/samples"
    FC_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS native)
endforeach()

# Fake camera kits: one shared object per vendor implementing its kit seam, named as the
# bridges look for it and placed in build/fake-kits; the RAW bridge tests copy them into
# temporary SDK folders.
foreach(vendor r3d braw arri canon)
  add_library(fc_fake_kit_${vendor} MODULE ${CMAKE_SOURCE_DIR}/tests/fakes/camera/fake_${vendor}.cpp)
  target_include_directories(fc_fake_kit_${vendor} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/fakes/camera)
  target_compile_options(fc_fake_kit_${vendor} PRIVATE ${FC_WARNINGS})
  target_link_libraries(fc_fake_kit_${vendor} PRIVATE Threads::Threads)
  set_target_properties(fc_fake_kit_${vendor} PROPERTIES PREFIX "" OUTPUT_NAME "libfc-kit-${vendor}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-kits)
  if(TARGET fc_test_camera_raw)
    add_dependencies(fc_test_camera_raw fc_fake_kit_${vendor})
  endif()
endforeach()
if(TARGET fc_test_camera_raw)
  target_compile_definitions(fc_test_camera_raw PRIVATE FC_FAKE_KIT_DIR="${CMAKE_BINARY_DIR}/fake-kits")
endif()

# The NeoFinder catalogue writer of the tests (also the fuzzing build's seed writer): the
# browser tests write their catalogues with it.
add_executable(seed_neofinder ${CMAKE_SOURCE_DIR}/tests/fuzz/seed_neofinder.cpp)
target_include_directories(seed_neofinder PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(seed_neofinder PRIVATE ${FC_WARNINGS})
