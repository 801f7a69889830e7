# Browser tests of the page in ui/: node's test runner drives headless Chromium through
# playwright-core (installed into tests/page/node_modules by scripts/setup from the lock file).
# Nothing here is native code, so the ThreadSanitizer build leaves them out.
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  find_program(ORVANTA_NODE node REQUIRED)
  file(GLOB orvanta_page_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
  add_test(NAME page_tests
    COMMAND ${ORVANTA_NODE} --test --test-concurrency=2 ${orvanta_page_tests}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  # The longest single test (54 s on 2 cores): it starts first.
  set_tests_properties(page_tests PROPERTIES TIMEOUT 300 COST 2000
    ENVIRONMENT "ORVANTA_PAGE_OUT=${CMAKE_BINARY_DIR}/page")
endif()
