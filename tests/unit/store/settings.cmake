# The settings lock is shared by threads. Its test stays clear of GLib, which the ThreadSanitizer
# cannot see into.
list(APPEND tsan_tests settings_lock_test)
