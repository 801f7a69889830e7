# The secret-store tests run on a private session bus started by with_secret_service.sh, so
# they are registered by hand instead of being discovered one by one.
if(NOT ORVANTA_SANITIZE STREQUAL "thread")
  add_executable(secret_store_test ${CMAKE_CURRENT_LIST_DIR}/secret_store_test.cpp)
  target_include_directories(secret_store_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(secret_store_test PRIVATE orvanta_internal orvanta_gui_core GTest::gtest GTest::gtest_main)
endif()
orvanta_secret_service_tests(secret_store secret_store_test
  LiveKeyring.* SilentSecretService.* NoSecretService.* 60)
