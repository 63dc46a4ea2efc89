# The command-line test runs the built window program.
target_compile_definitions(test_app_command_line PRIVATE TW_DESKTOP_PATH="$<TARGET_FILE:trailwren-desktop>")
add_dependencies(test_app_command_line trailwren-desktop)
