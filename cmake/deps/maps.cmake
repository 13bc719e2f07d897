# Map snapshots: cairo draws the map, netCDF reads the GSHHG shorelines, borders and rivers.
pkg_check_modules(FC_MAP_LIBS REQUIRED IMPORTED_TARGET cairo netcdf)
target_link_libraries(fc_objs PUBLIC PkgConfig::FC_MAP_LIBS)
