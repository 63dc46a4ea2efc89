# The fake D2XX library loaded in place of FTDI's by the FT-X and UART switch tests.
add_library(fake_d2xx SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fake_d2xx/fake_d2xx.cpp)
set_target_properties(fake_d2xx PROPERTIES CXX_VISIBILITY_PRESET hidden)

foreach(test_name test_ft_x_eeprom test_ftdi_uart_helper)
  if(TARGET ${test_name})
    add_dependencies(${test_name} fake_d2xx)
    target_compile_definitions(${test_name} PRIVATE TW_FAKE_D2XX_PATH="$<TARGET_FILE:fake_d2xx>")
  endif()
endforeach()
