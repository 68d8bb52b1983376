include(GoogleTest)

# Tests that exercise threads are labelled "concurrent"; the thread-sanitizer
# preset builds and runs only those, through this umbrella target.
add_custom_target(concurrent_tests)

# tarnvale_test(NAME SOURCES src... [LIBS lib...] [CONCURRENT] [SERIAL])
# SERIAL keeps a test out of CTest's parallel runs (fixed ports, driver names).
function(tarnvale_test name)
  cmake_parse_arguments(T "CONCURRENT;SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # One label only: gtest_discover_tests loses the list escaping of several.
  set(props TIMEOUT 180)
  if(T_CONCURRENT)
    add_dependencies(concurrent_tests ${name})
    list(APPEND props LABELS concurrent)
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()
