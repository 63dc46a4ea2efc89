# The network info tool test runs the built tool and, when its internal-tool mode is there,
# the application itself.
if(TARGET network_info_tool)
  target_compile_definitions(test_network_info_tool PRIVATE
    TW_NETWORK_INFO_TOOL="$<TARGET_FILE:network_info_tool>"
    TW_APP_PATH="$<TARGET_FILE:trailwren-desktop>")
  add_dependencies(test_network_info_tool network_info_tool trailwren-desktop)
endif()
