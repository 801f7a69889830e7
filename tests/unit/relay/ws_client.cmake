list(APPEND tsan_tests ws_client_test)
# The layer under Beast's client stream, against a Beast server in the same process.
list(APPEND tsan_tests ws_read_ahead_test)
