# Command-line parsing (header-only).
find_package(CLI11 2.1 REQUIRED)
target_link_libraries(orvanta PRIVATE CLI11::CLI11)
# QUIC: ngtcp2 with its GnuTLS crypto back end.
pkg_check_modules(ORVANTA_QUIC REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
target_link_libraries(orvanta PRIVATE PkgConfig::ORVANTA_QUIC)
