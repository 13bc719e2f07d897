# Build settings of the compiled-in application configuration: the hosted service's domain,
# the maker's site (web app and update endpoint) and the updater's verification key.
set(FC_HOSTED_DOMAIN "supabase.co" CACHE STRING "Domain whose subdomains serve the hosted service")
set(FC_MAKER_SITE "fennelcrag.com" CACHE STRING "Host of the maker's site and update service")
set(FC_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDdCOEYzRDZFMkExQzVGNEIKUldSTFh4d3FiajJQZTdJTkJ3MlJhSk5UYlhOdlVOR2tOdjhBVTh3YjJrc3E2YVhFbXQ5RzdoZUsK"
  CACHE STRING "Base64 text of the minisign public-key file that signs releases")
configure_file(${CMAKE_SOURCE_DIR}/config/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/config/build_settings.hpp @ONLY)
