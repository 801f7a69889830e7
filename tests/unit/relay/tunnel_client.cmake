# The tunnel's accept loop, connection tasks and copy directions run concurrently: the
# ThreadSanitizer build runs them too.
list(APPEND tsan_tests tunnel_client_test)
orvanta_test(tunnel_client_test)
if(TARGET tunnel_client_test)
  add_dependencies(tunnel_client_test quic_relay_peer)
endif()
