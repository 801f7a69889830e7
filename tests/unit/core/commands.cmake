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
orvanta_secret_service_tests(commands commands_test
  CommandsKeyring.* CommandsSilent.* CommandsNoService.* 120)
