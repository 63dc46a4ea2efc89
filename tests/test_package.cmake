# The package test runs CPack on this build tree, so everything the package holds is built first.
target_compile_definitions(test_package PRIVATE
  TW_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}" TW_BUILD_DIR="${CMAKE_BINARY_DIR}" TW_VERSION="${TW_VERSION}")
add_dependencies(test_package trailwren-desktop trailwren-cli network_info_tool tw_changelog tw_man_pages)
