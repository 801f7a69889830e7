# Secret store: libsecret over the session bus.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(orvanta_gui_core PUBLIC PkgConfig::LIBSECRET)
