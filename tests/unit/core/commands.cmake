# The commands. Those that save settings reach the secret store, so they run on the private bus
# of with_secret_service.sh (never the user's keyring); the rest are discovered one by one.
# GLib is not instrumented for the ThreadSanitizer, so its build runs only the latter.
list(APPEND tsan_tests commands_test)
add_executable(commands_test ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp)
target_include_directories(commands_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(commands_test PRIVATE ORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(commands_test PRIVATE orvanta_internal orvanta_gui_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(commands_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  TEST_FILTER "Commands.*:CommandArgs.*" PROPERTIES TIMEOUT 120)
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  set(wrap ${PROJECT_SOURCE_DIR}/tests/support/with_secret_service.sh)
  add_test(NAME commands_live_keyring
    COMMAND ${wrap} keyring $<TARGET_FILE:commands_test> --gtest_filter=CommandsKeyring.*)
  add_test(NAME commands_silent_service
    COMMAND ${wrap} silent $<TARGET_FILE:commands_test> --gtest_filter=CommandsSilent.*)
  add_test(NAME commands_no_service
    COMMAND ${wrap} none $<TARGET_FILE:commands_test> --gtest_filter=CommandsNoService.*)
  set_tests_properties(commands_live_keyring commands_silent_service commands_no_service PROPERTIES TIMEOUT 120)
endif()
