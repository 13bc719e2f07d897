# The desktop shell on Linux: GTK 3 windows with WebKitGTK 4.1 pages, the status item over
# D-Bus (GIO), icons drawn with cairo, idle time and the front window from X11. Built only
# when all of them are found; without them the agent has the headless shell alone.
#
# The desktop shell is a module, "fennel-crag-gtk.so" beside the agent's libraries, that the
# agent loads only when it picks the desktop backend: fc-invoke, the tests and a headless
# agent never load GTK or WebKitGTK. The module calls back into the agent's own code (the
# agent exports its symbols).
pkg_check_modules(FC_GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 gio-2.0 cairo x11 xscrnsaver)
if(FC_GTK_FOUND)
  # System notices speak D-Bus through GIO in every run.
  pkg_check_modules(FC_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  target_link_libraries(fc_objs PUBLIC PkgConfig::FC_GIO)
  target_compile_definitions(fc_objs PUBLIC FC_HAVE_GIO=1)

  file(GLOB FC_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shell/gtk/*.cpp)
  add_library(fc_gtk_objs OBJECT ${FC_GTK_SOURCES})
  set_target_properties(fc_gtk_objs PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(fc_gtk_objs PRIVATE ${FC_WARNINGS})
  target_compile_definitions(fc_gtk_objs PUBLIC FC_HAVE_GTK=1)
  if(FC_TEST_HOOKS)
    target_compile_definitions(fc_gtk_objs PRIVATE FC_TEST_HOOKS=1)
  endif()
  target_link_libraries(fc_gtk_objs PUBLIC fc_base_objs PkgConfig::FC_GTK)
  add_library(fennel-crag-gtk MODULE)
  set_target_properties(fennel-crag-gtk PROPERTIES PREFIX "")
  target_link_libraries(fennel-crag-gtk PRIVATE fc_gtk_objs)
  target_compile_definitions(fc_base_objs PRIVATE FC_SHELL_MODULES="gtk")
  add_dependencies(fc_objs fennel-crag-gtk)

  # The MIME database and icon theme of file_type_icons: a module file_icons loads at its
  # first lookup (self-contained, it links GTK alone).
  add_library(fennel-crag-icons MODULE ${CMAKE_SOURCE_DIR}/src/catalog/icon_theme/file_icons_theme.cpp)
  set_target_properties(fennel-crag-icons PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
  target_compile_options(fennel-crag-icons PRIVATE ${FC_WARNINGS})
  target_link_libraries(fennel-crag-icons PRIVATE PkgConfig::FC_GTK)
  target_compile_definitions(fc_objs PUBLIC FC_HAVE_ICON_THEME=1)
  add_dependencies(fc_objs fennel-crag-icons)

  # A notification server for the desktop tests: records every notice it is sent.
  add_executable(fc-fake-notifyd ${CMAKE_SOURCE_DIR}/tests/fakes/gtk/notifyd.cpp)
  target_compile_options(fc-fake-notifyd PRIVATE ${FC_WARNINGS})
  target_link_libraries(fc-fake-notifyd PRIVATE PkgConfig::FC_GTK)
  # A file manager's drop for the desktop tests: the XDND source side (X11 alone).
  add_executable(fc-fake-xdnd ${CMAKE_SOURCE_DIR}/tests/fakes/gtk/xdnd.cpp)
  target_compile_options(fc-fake-xdnd PRIVATE ${FC_WARNINGS})
  target_link_libraries(fc-fake-xdnd PRIVATE PkgConfig::FC_GTK)
  message(STATUS "gtk: desktop shell built as a module")
else()
  message(STATUS "gtk: GTK 3, WebKitGTK 4.1, GIO, cairo or X11 missing; desktop shell left out")
endif()
