# The build stamp "<version> (<8 hex digits of the commit>)", regenerated on every build so a
# new commit shows without a re-configure; the file is only rewritten when the text changes.
set(ORVANTA_STAMP_CPP ${CMAKE_BINARY_DIR}/generated/build_stamp.cpp)
add_custom_target(orvanta_build_stamp
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${ORVANTA_STAMP_CPP}
          -DVERSION=${PROJECT_VERSION}
          -DRELAY_HOST=${ORVANTA_RELAY_HOST}
          -P ${CMAKE_SOURCE_DIR}/cmake/write_build_stamp.cmake
  BYPRODUCTS ${ORVANTA_STAMP_CPP}
  COMMENT "Build stamp"
  VERBATIM)
