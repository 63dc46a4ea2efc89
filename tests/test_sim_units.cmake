# The simulator's classes, tested without a pty.
if(TARGET test_sim_units AND TARGET tw_sim_core)
  target_link_libraries(test_sim_units PRIVATE tw_sim_core)
endif()
