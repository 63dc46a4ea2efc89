# The command line's own rules (tools/cli) and the decoders it prints from, without a device.
if(TARGET test_cli_units AND TARGET tw_fleet)
  target_link_libraries(test_cli_units PRIVATE tw_fleet)
endif()
