# The scriptable QUIC relay, built with Debian's quic-go in GOPATH mode.
set(QUIC_RELAY_PEER ${CMAKE_BINARY_DIR}/tests/peers/quic_relay/quic_relay)
# Go's build cache is safe to share: scripts/test gives its builds one, so quic-go is compiled once.
set(ORVANTA_GOCACHE ${CMAKE_BINARY_DIR}/tests/peers/gocache CACHE PATH "Go build cache of the test peers")
set(QUIC_GO_ENV ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
    GOCACHE=${ORVANTA_GOCACHE} GOFLAGS=)
file(GLOB quic_relay_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.go)
add_custom_command(
  OUTPUT ${QUIC_RELAY_PEER}
  COMMAND ${QUIC_GO_ENV} go build -o ${QUIC_RELAY_PEER} .
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}
  DEPENDS ${quic_relay_sources}
  COMMENT "Building the QUIC relay peer")
add_custom_target(quic_relay_peer ALL DEPENDS ${QUIC_RELAY_PEER})

# quic-go's own client, which only counts datagrams (the receive benchmark's yardstick).
set(QUIC_COUNT_CLIENT ${CMAKE_BINARY_DIR}/tests/peers/quic_relay/quic_count_client)
add_custom_command(
  OUTPUT ${QUIC_COUNT_CLIENT}
  COMMAND ${QUIC_GO_ENV} go build -o ${QUIC_COUNT_CLIENT} ./countclient
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/countclient/main.go
  COMMENT "Building the quic-go counting client")
add_custom_target(quic_count_client DEPENDS ${QUIC_COUNT_CLIENT})
