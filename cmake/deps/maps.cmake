# Map snapshots: cairo draws the map, netCDF reads the GSHHG shorelines, borders and rivers
# (HDF5 only to keep its diagnostics quiet).
pkg_check_modules(FC_MAP_LIBS REQUIRED IMPORTED_TARGET cairo netcdf hdf5)
target_link_libraries(fc_objs PUBLIC PkgConfig::FC_MAP_LIBS)
