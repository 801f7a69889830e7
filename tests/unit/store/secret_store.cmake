# The secret-store tests run on a private session bus started by with_secret_service.sh, so
# they are registered by hand instead of being discovered one by one.
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  add_executable(secret_store_test ${CMAKE_CURRENT_LIST_DIR}/secret_store_test.cpp)
  target_include_directories(secret_store_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(secret_store_test PRIVATE orvanta_internal orvanta_gui_core GTest::gtest GTest::gtest_main)
  set(wrap ${PROJECT_SOURCE_DIR}/tests/support/with_secret_service.sh)
  add_test(NAME secret_store_live_keyring
    COMMAND ${wrap} keyring $<TARGET_FILE:secret_store_test> --gtest_filter=LiveKeyring.*)
  add_test(NAME secret_store_silent_service
    COMMAND ${wrap} silent $<TARGET_FILE:secret_store_test> --gtest_filter=SilentSecretService.*)
  add_test(NAME secret_store_no_service
    COMMAND ${wrap} none $<TARGET_FILE:secret_store_test> --gtest_filter=NoSecretService.*)
  set_tests_properties(secret_store_live_keyring secret_store_silent_service secret_store_no_service
    PROPERTIES TIMEOUT 60)
endif()
