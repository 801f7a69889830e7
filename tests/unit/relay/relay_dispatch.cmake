list(APPEND tsan_tests relay_dispatch_test)
