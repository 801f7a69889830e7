# Command-line parsing (header-only).
find_package(CLI11 2.1 REQUIRED)
target_link_libraries(orvanta PRIVATE CLI11::CLI11)
