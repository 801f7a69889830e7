# The application core's state, connection control and tasks run on the multi-threaded run time.
list(APPEND tsan_tests depth_task_test feed_tasks_test connection_test)
orvanta_test(connection_test LIBS orvanta_gui_core)
if(TARGET connection_test)
  add_dependencies(connection_test quic_relay_peer)
endif()
