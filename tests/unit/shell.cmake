# The shell's pure pieces and the generated page assets (no display needed), and its event
# queue, which threads share (also under ThreadSanitizer).
list(APPEND tsan_tests event_queue_test)
orvanta_test(event_queue_test LIBS orvanta_gui_shell)
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  orvanta_test(shell_test LIBS orvanta_gui_shell orvanta_gui_config)
endif()
