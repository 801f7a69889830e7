# scripts/demo's headless path against this build: two demos side by side, each screenshot showing
# the ladder, and the message without a display. It needs the window.
# Not in the ThreadSanitizer build: GTK and WebKit are not instrumented, so their threads
# report races TSan cannot see through.
if(TARGET orvanta-gui AND TARGET orvanta_gui_shell AND NOT ORVANTA_SANITIZE STREQUAL "thread")
  add_test(NAME demo_headless COMMAND ${CMAKE_CURRENT_LIST_DIR}/demo_test.sh ${PROJECT_SOURCE_DIR}
    ${CMAKE_BINARY_DIR})
  set_tests_properties(demo_headless PROPERTIES TIMEOUT 180 COST 1000)
endif()
