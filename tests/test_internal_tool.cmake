# These tests run the application executable and read the VERSION copied beside it.
add_dependencies(test_internal_tool trailwren-desktop)
add_dependencies(test_app_main_window trailwren-desktop)
