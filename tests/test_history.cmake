# The update history: the library on its own (SQLite), the command line over it, and a real
# PostgreSQL server of the test's own (skipped, status 77, where PostgreSQL is not installed).
add_executable(history_writer support/history_writer.cpp)
target_link_libraries(history_writer PRIVATE tw_history)

foreach(name test_history_sqlite test_history_pg)
  add_executable(${name} ${name}.cpp)
  tw_test_settings(${name} tw_history)
  target_link_libraries(${name} PRIVATE tw_test_support tw_device)
  target_compile_definitions(${name} PRIVATE HISTORY_WRITER_PATH="$<TARGET_FILE:history_writer>")
  add_dependencies(${name} history_writer)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${TW_TEST_ENV}" TIMEOUT 600 SKIP_RETURN_CODE 77)
endforeach()
target_sources(test_history_pg PRIVATE support/history_server.cpp support/history_server.h)
