# The broker feed's tasks run concurrently on the run time: the ThreadSanitizer build runs them too.
list(APPEND tsan_tests ibkr_test ibkr_client_test)
