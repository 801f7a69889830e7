# Browser tests of the page in ui/: node's test runner drives headless Chromium through
# playwright-core (installed into tests/page/node_modules by scripts/setup from the lock file).
# Nothing here is native code, so the ThreadSanitizer build leaves them out.
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  find_program(ORVANTA_NODE node REQUIRED)
  file(GLOB orvanta_page_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
  # One ctest entry per file (each starts its own browser), so that ctest spreads them over the
  # processors and none comes near its limit: together they took 130 s as one entry on a busy
  # 2-core machine, the longest file alone 16 s. They start early.
  foreach(file IN LISTS orvanta_page_tests)
    get_filename_component(stem ${file} NAME_WE)
    add_test(NAME page_${stem} COMMAND ${ORVANTA_NODE} --test ${file}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(page_${stem} PROPERTIES TIMEOUT 120 COST 500
      ENVIRONMENT "ORVANTA_PAGE_OUT=${CMAKE_BINARY_DIR}/page")
  endforeach()
endif()
