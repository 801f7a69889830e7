# The shell's pure pieces and the generated page assets (no display needed), and its event
# queue, which threads share (also under ThreadSanitizer).
list(APPEND tsan_tests event_queue_test)
# The queue is header-only: the test needs the shell's headers, not the shell (whose WebKit the
# ThreadSanitizer build leaves out).
orvanta_test(event_queue_test)
target_include_directories(event_queue_test PRIVATE ${PROJECT_SOURCE_DIR}/orvanta_gui/shell)
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  # OpenSSL: the test computes the page's hashes itself.
  orvanta_test(shell_test LIBS orvanta_gui_shell orvanta_gui_config OpenSSL::Crypto)
endif()
# The window itself, on a private display (with_display.sh). GTK and WebKit keep allocations
# to the end of the process, so the leak check is off here, as for the end-to-end tests.
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  add_executable(shell_window_test ${CMAKE_CURRENT_LIST_DIR}/shell_window_test.cpp)
  target_link_libraries(shell_window_test PRIVATE orvanta_gui_shell orvanta_gui_config GTest::gtest GTest::gtest_main)
  add_test(NAME shell_window COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_display.sh $<TARGET_FILE:shell_window_test>)
  set_tests_properties(shell_window PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0"
    RESOURCE_LOCK e2e_display_heavy)
endif()
