# corvane_test(NAME <name> SOURCES <files...> LIBS <targets...> [DISPLAY])
# One GoogleTest executable per component, registered with CTest as one test.
# DISPLAY tests start their own Xvfb and run one at a time.
function(corvane_test)
  cmake_parse_arguments(T "DISPLAY" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} corvane_testing GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 900
    ENVIRONMENT "CORVANE_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin;CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_DISPLAY)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK display LABELS display)
  endif()
endfunction()
