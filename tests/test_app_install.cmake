# The install test runs `cmake --install` on this build tree into a temporary prefix.
target_compile_definitions(test_app_install PRIVATE
  TW_CMAKE_COMMAND="${CMAKE_COMMAND}" TW_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(test_app_install trailwren-desktop)
# It reads the installed icons.
target_link_libraries(test_app_install PRIVATE Qt6::Gui)
