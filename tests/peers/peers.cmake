# Each real test peer has a peer.cmake in its folder.
file(GLOB orvanta_peer_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*/peer.cmake)
foreach(f ${orvanta_peer_files})
  include(${f})
endforeach()
