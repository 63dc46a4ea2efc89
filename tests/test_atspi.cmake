# The configuration table as a screen reader sees it, through AT-SPI under Xvfb: a small program
# shows the tab, a pyatspi script walks it. Skipped (77) only where Xvfb, the accessibility bus
# or pyatspi are not installed (scripts/setup installs them).
if(UNIX AND NOT APPLE)
  add_executable(atspi_config_table atspi/atspi_config_table.cpp)
  tw_test_settings(atspi_config_table tw_gui)
  target_link_libraries(atspi_config_table PRIVATE tw_test_support)
  add_test(NAME test_atspi_config_table
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/atspi/run_atspi_test.sh $<TARGET_FILE:atspi_config_table>
                   ${CMAKE_CURRENT_SOURCE_DIR}/atspi/walk_config_table.py)
  set_tests_properties(test_atspi_config_table PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
