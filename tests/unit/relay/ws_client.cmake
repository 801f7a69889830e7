list(APPEND tsan_tests ws_client_test)
