# The tunnel-mode connect runs the tunnel, the broker feed and the consumer tasks at once: the
# ThreadSanitizer build runs it too.
list(APPEND tsan_tests tunnel_connect_test)
orvanta_test(tunnel_connect_test LIBS orvanta_gui_core)
if(TARGET tunnel_connect_test)
  add_dependencies(tunnel_connect_test quic_relay_peer)
endif()
