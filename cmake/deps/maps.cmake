# Map snapshots: cairo draws the map, netCDF reads the GSHHG shorelines, borders and rivers
# (HDF5 only to keep its diagnostics quiet).
pkg_check_modules(FC_MAP_LIBS REQUIRED IMPORTED_TARGET cairo netcdf hdf5)
target_link_libraries(fc_objs PUBLIC PkgConfig::FC_MAP_LIBS)

# The raster tile service drawn under the snapshots' lines (libcurl fetches the tiles): an XYZ
# address template with {z}, {x} and {y}, and the attribution line its terms ask for. Empty, the
# default, fetches nothing. The environment variables of the same names override both at run
# time.
set(FC_MAP_TILE_URL "" CACHE STRING "XYZ tile address template of the map snapshots, e.g. https://tiles.example/{z}/{x}/{y}.png (empty: no tiles)")
set(FC_MAP_TILE_ATTRIBUTION "" CACHE STRING "Attribution line drawn on map snapshots with tiles")
foreach(setting FC_MAP_TILE_URL FC_MAP_TILE_ATTRIBUTION)
  string(REGEX REPLACE "[\r\n]" "" literal "${${setting}}")
  string(REPLACE "\\" "\\\\" literal "${literal}")
  string(REPLACE "\"" "\\\"" literal "${literal}")
  set(${setting}_LITERAL "\"${literal}\"")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/mapsnap/tile_settings.hpp CONTENT
"#pragma once
// Written by cmake/deps/maps.cmake from the build settings.
namespace fc::mapsnap {
inline constexpr const char kBuiltInTileUrl[] = @FC_MAP_TILE_URL_LITERAL@;
inline constexpr const char kBuiltInTileAttribution[] = @FC_MAP_TILE_ATTRIBUTION_LITERAL@;
}  // namespace fc::mapsnap
" @ONLY)
