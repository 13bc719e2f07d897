# Builds the front end (web/) with Vite and embeds the result into the agent as a generated
# source of fc_objs, with the pages' settings of build/hosted-local.env (cmake/deps/config.cmake). Installs web/node_modules with `npm ci` first when it is missing.
find_program(FC_NPM npm REQUIRED)
set(FC_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
file(GLOB_RECURSE FC_WEB_INPUTS CONFIGURE_DEPENDS
  ${FC_WEB_DIR}/src/*.ts ${FC_WEB_DIR}/src/*.tsx ${FC_WEB_DIR}/src/*.css ${FC_WEB_DIR}/src/*.svg
  ${FC_WEB_DIR}/src/*.png ${FC_WEB_DIR}/public/*)
list(FILTER FC_WEB_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")
list(APPEND FC_WEB_INPUTS ${FC_WEB_DIR}/index.html ${FC_WEB_DIR}/library.html ${FC_WEB_DIR}/vite.config.ts
  ${FC_WEB_DIR}/package.json ${FC_WEB_DIR}/package-lock.json)
set(FC_WEB_OUT ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
if(FC_TEST_HOOKS)
  set(FC_WEB_TEST_HOOKS 1)
else()
  set(FC_WEB_TEST_HOOKS 0)
endif()
add_custom_command(OUTPUT ${FC_WEB_OUT}
  COMMAND ${CMAKE_COMMAND} -E env VITE_FC_TEST_HOOKS=${FC_WEB_TEST_HOOKS}
          ${CMAKE_COMMAND} -DWEB_DIR=${FC_WEB_DIR} -DNPM=${FC_NPM} -DDIST=${CMAKE_BINARY_DIR}/web-dist
          -DOUT=${FC_WEB_OUT} -DENV_FILE=${FC_HOSTED_ENV_FILE} -P ${CMAKE_SOURCE_DIR}/cmake/embed_web.cmake
  DEPENDS ${FC_WEB_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/embed_web.cmake ${FC_HOSTED_ENV_FILE}
  COMMENT "Building the front end and embedding it"
  VERBATIM)
target_sources(fc_objs PRIVATE ${FC_WEB_OUT})
