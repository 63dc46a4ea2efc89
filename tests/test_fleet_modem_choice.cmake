# The fleet update's own classes (tools/cli), without a device.
if(TARGET test_fleet_modem_choice AND TARGET tw_fleet)
  target_link_libraries(test_fleet_modem_choice PRIVATE tw_fleet)
endif()
