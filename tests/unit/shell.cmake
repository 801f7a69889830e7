# The shell's pure pieces and the generated page assets (no display needed), and its event
# queue, which threads share (also under ThreadSanitizer).
list(APPEND tsan_tests event_queue_test)
# The queue is header-only: the test needs the shell's headers, not the shell (whose WebKit the
# ThreadSanitizer build leaves out).
orvanta_test(event_queue_test)
target_include_directories(event_queue_test PRIVATE ${PROJECT_SOURCE_DIR}/orvanta_gui/shell)
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  orvanta_test(shell_test LIBS orvanta_gui_shell orvanta_gui_config)
endif()
