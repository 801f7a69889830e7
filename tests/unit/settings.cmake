# The settings file's lock is shared by threads.
list(APPEND tsan_tests settings_test)
