# The desktop shell on Linux: GTK 3 windows with WebKitGTK 4.1 pages, the status item over
# D-Bus (GIO), icons drawn with cairo, idle time and the front window from X11. Built only
# when all of them are found; without them the agent has the headless shell alone.
pkg_check_modules(FC_GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 gio-2.0 cairo x11 xscrnsaver)
if(FC_GTK_FOUND)
  file(GLOB FC_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shell/gtk/*.cpp)
  target_sources(fc_objs PRIVATE ${FC_GTK_SOURCES})
  target_link_libraries(fc_objs PUBLIC PkgConfig::FC_GTK)
  target_compile_definitions(fc_objs PUBLIC FC_HAVE_GTK=1 FC_HAVE_GIO=1)
  # A notification server for the desktop tests: records every notice it is sent.
  add_executable(fc-fake-notifyd ${CMAKE_SOURCE_DIR}/tests/fakes/gtk/notifyd.cpp)
  target_compile_options(fc-fake-notifyd PRIVATE ${FC_WARNINGS})
  target_link_libraries(fc-fake-notifyd PRIVATE PkgConfig::FC_GTK)
  message(STATUS "gtk: desktop shell built in")
else()
  message(STATUS "gtk: GTK 3, WebKitGTK 4.1, GIO, cairo or X11 missing; desktop shell left out")
endif()
