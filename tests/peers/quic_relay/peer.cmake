# The scriptable QUIC relay, built with Debian's quic-go in GOPATH mode.
set(QUIC_RELAY_PEER ${CMAKE_BINARY_DIR}/tests/peers/quic_relay/quic_relay)
add_custom_command(
  OUTPUT ${QUIC_RELAY_PEER}
  COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
          GOCACHE=${CMAKE_BINARY_DIR}/tests/peers/gocache GOFLAGS=
          go build -o ${QUIC_RELAY_PEER} .
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/main.go
  COMMENT "Building the QUIC relay peer")
add_custom_target(quic_relay_peer ALL DEPENDS ${QUIC_RELAY_PEER})
