/*
 * Installs the global log subscriber, exiting with status 1 if that fails, then routes GLib
 * logging and logs the build stamp before returning 0.
 */
#include <cstdio>
#include <cstdlib>

#include "glib_log.hpp"
#include "orvanta/build_info.hpp"
#include "orvanta/log/log.hpp"

namespace {

constexpr std::string_view kTarget = "orvanta_gui";

void install_logging() {
  if (auto r = orvanta::log::install(orvanta::log::colors_from_env()); !r) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  orvanta_gui::route_glib_log();
}

}  // namespace

int main() {
  install_logging();
  orvanta::log::info(kTarget, "Orvanta {}", orvanta::build_stamp());
  return 0;
}
