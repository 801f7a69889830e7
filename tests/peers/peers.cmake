# Each test peer that is built has a peer.cmake in its folder; the Python peers run in place.
file(GLOB orvanta_peer_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*/peer.cmake)
foreach(f ${orvanta_peer_files})
  include(${f})
endforeach()
