# The video frame bridge reads ordinary video files through libav.
pkg_check_modules(FC_LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
target_link_libraries(fc_objs PUBLIC PkgConfig::FC_LIBAV)
# SHA-256 of downloaded tool archives.
find_package(OpenSSL REQUIRED)
target_link_libraries(fc_objs PUBLIC OpenSSL::Crypto)
# Where ffmpeg and ffprobe are downloaded from when a machine has none: the static-build
# site, the release and the SHA-256 digest of each tool's archive in that release. An empty
# digest refuses every download until one is given (at build time or by FC_FFMPEG_SHA256 /
# FC_FFPROBE_SHA256).
set(FC_TOOLS_BASE_URL "https://ffmpeg.martin-riedl.de" CACHE STRING "Static ffmpeg build site")
set(FC_TOOLS_RELEASE "" CACHE STRING "Release identifier of the downloaded ffmpeg tools")
set(FC_FFMPEG_SHA256 "" CACHE STRING "SHA-256 of the ffmpeg archive")
set(FC_FFPROBE_SHA256 "" CACHE STRING "SHA-256 of the ffprobe archive")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/thumbnail/tools.cpp PROPERTIES COMPILE_DEFINITIONS
  "FC_TOOLS_BASE_URL=\"${FC_TOOLS_BASE_URL}\";FC_TOOLS_RELEASE=\"${FC_TOOLS_RELEASE}\";FC_FFMPEG_SHA256=\"${FC_FFMPEG_SHA256}\";FC_FFPROBE_SHA256=\"${FC_FFPROBE_SHA256}\"")
