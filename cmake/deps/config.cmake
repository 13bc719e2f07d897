# Build settings of the compiled-in application configuration: which hosted service the pages
# are built for, the maker's site (web app and update endpoint) and the updater's verification
# key.
#
# FC_HOSTED_TARGET "local" (the default) builds the pages for the stand-in in hosted/ on
# 127.0.0.1:FC_HOSTED_LOCAL_PORT: its address and public client key come from `hosted/run --env`,
# signed with the secret kept in FC_HOSTED_LOCAL_STATE_DIR, and the content security policy names
# exactly that address. Whatever starts the stand-in for these pages (scripts/run, the browser
# tests) reads build/hosted-local.env for the port and the state folder.
# FC_HOSTED_TARGET "hosted" builds for the real service: FC_HOSTED_DOMAIN's subdomains in the
# policy, FC_HOSTED_URL and FC_HOSTED_KEY as the pages' project address and public key.
set(FC_HOSTED_TARGET "local" CACHE STRING "Hosted service of the pages: local (the stand-in in hosted/) or hosted")
set_property(CACHE FC_HOSTED_TARGET PROPERTY STRINGS local hosted)
set(FC_HOSTED_DOMAIN "supabase.co" CACHE STRING "Domain whose subdomains serve the hosted service")
set(FC_HOSTED_URL "" CACHE STRING "Project address of the hosted service (FC_HOSTED_TARGET=hosted)")
set(FC_HOSTED_KEY "" CACHE STRING "Public client key of the hosted service (FC_HOSTED_TARGET=hosted)")
set(FC_HOSTED_LOCAL_PORT "" CACHE STRING "Port of the local stand-in (empty: a free port picked once for this build folder)")
set(FC_HOSTED_LOCAL_STATE_DIR "${CMAKE_BINARY_DIR}/hosted-state" CACHE PATH "State folder (signing secret, database) of the local stand-in")
set(FC_MAKER_SITE "fennelcrag.com" CACHE STRING "Host of the maker's site and update service")
set(FC_WEB_APP_URL "https://${FC_MAKER_SITE}" CACHE STRING "Base address of the web app the pages open (the maker's site)")
set(FC_SUPPORT_EMAIL "support@fennelcrag.com" CACHE STRING "Support e-mail address shown by the pages")
set(FC_SHARE_SITE_URL "" CACHE STRING "Base address of the site that opens snapshot share links (empty: the local stand-in, else the web app)")
set(FC_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDdCOEYzRDZFMkExQzVGNEIKUldSTFh4d3FiajJQZTdJTkJ3MlJhSk5UYlhOdlVOR2tOdjhBVTh3YjJrc3E2YVhFbXQ5RzdoZUsK"
  CACHE STRING "Base64 text of the minisign public-key file that signs releases")

set(FC_HOSTED_ENV_FILE ${CMAKE_BINARY_DIR}/hosted-local.env)
if(FC_HOSTED_TARGET STREQUAL "local")
  find_program(FC_NODE node REQUIRED)
  if(FC_HOSTED_LOCAL_PORT STREQUAL "")
    # A port of its own for each build folder, so that several checkouts run side by side:
    # the first free one from a start that the folder's path picks in 21000..28999.
    string(MD5 dir_hash "${CMAKE_BINARY_DIR}")
    string(SUBSTRING "${dir_hash}" 0 4 dir_hash)
    math(EXPR start "21000 + (0x${dir_hash} % 8000)")
    execute_process(COMMAND ${FC_NODE} ${CMAKE_SOURCE_DIR}/tools/free-port.mjs ${start}
      OUTPUT_VARIABLE picked OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR picked STREQUAL "")
      message(FATAL_ERROR "could not pick a free port for the local hosted stand-in")
    endif()
    set(FC_HOSTED_LOCAL_PORT ${picked} CACHE STRING "Port of the local stand-in (empty: a free port picked once for this build folder)" FORCE)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env FC_HOSTED_PORT=${FC_HOSTED_LOCAL_PORT}
      FC_HOSTED_STATE_DIR=${FC_HOSTED_LOCAL_STATE_DIR} --unset=FC_HOSTED_JWT_SECRET
      ${CMAKE_SOURCE_DIR}/hosted/run --env
    OUTPUT_VARIABLE hosted_env RESULT_VARIABLE rc)
  string(REGEX MATCH "VITE_FC_HOSTED_URL=([^\n]*)" _ "${hosted_env}")
  set(page_url "${CMAKE_MATCH_1}")
  string(REGEX MATCH "VITE_FC_HOSTED_KEY=([^\n]*)" _ "${hosted_env}")
  set(page_key "${CMAKE_MATCH_1}")
  if(NOT rc EQUAL 0 OR page_url STREQUAL "" OR page_key STREQUAL "")
    message(FATAL_ERROR "hosted/run --env did not give the pages' settings:\n${hosted_env}")
  endif()
  # The policy's hosted sources are exactly the stand-in's address.
  set(FC_HOSTED_SOURCE "${page_url}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FC_HOSTED_LOCAL_STATE_DIR}/jwt-secret)
  message(STATUS "pages built for the local hosted stand-in at ${page_url}")
elseif(FC_HOSTED_TARGET STREQUAL "hosted")
  if(FC_HOSTED_URL STREQUAL "" OR FC_HOSTED_KEY STREQUAL "")
    message(FATAL_ERROR "FC_HOSTED_TARGET=hosted needs FC_HOSTED_URL and FC_HOSTED_KEY")
  endif()
  set(page_url "${FC_HOSTED_URL}")
  set(page_key "${FC_HOSTED_KEY}")
  set(FC_HOSTED_SOURCE "${FC_HOSTED_DOMAIN}")
else()
  message(FATAL_ERROR "FC_HOSTED_TARGET is local or hosted, not ${FC_HOSTED_TARGET}")
endif()

# What the page build and the stand-in's starters read. Written only when it changes, so that
# the pages are rebuilt only then.
set(env_text "FC_HOSTED_TARGET=${FC_HOSTED_TARGET}\n")
if(FC_HOSTED_TARGET STREQUAL "local")
  string(APPEND env_text "FC_HOSTED_PORT=${FC_HOSTED_LOCAL_PORT}\nFC_HOSTED_STATE_DIR=${FC_HOSTED_LOCAL_STATE_DIR}\n")
endif()
string(APPEND env_text "VITE_FC_HOSTED_URL=${page_url}\nVITE_FC_HOSTED_KEY=${page_key}\n"
  "VITE_FC_WEB_APP_URL=${FC_WEB_APP_URL}\nVITE_FC_SUPPORT_EMAIL=${FC_SUPPORT_EMAIL}\n")
# Share links open on the stand-in's own share site ("/s/<token>") in a local build.
set(share_site "${FC_SHARE_SITE_URL}")
if(share_site STREQUAL "")
  if(FC_HOSTED_TARGET STREQUAL "local")
    set(share_site "${page_url}")
  else()
    set(share_site "${FC_WEB_APP_URL}")
  endif()
endif()
string(APPEND env_text "VITE_FC_SHARE_SITE_URL=${share_site}\n")
file(CONFIGURE OUTPUT ${FC_HOSTED_ENV_FILE} CONTENT "${env_text}" @ONLY)

configure_file(${CMAKE_SOURCE_DIR}/config/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/config/build_settings.hpp @ONLY)
