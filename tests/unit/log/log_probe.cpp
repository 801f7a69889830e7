// Installs the process logger as the application does and writes one line per level, so the
// log test can check the exact text on standard output.
#include <cstdio>
#include <string_view>

#include "orvanta/log/log.hpp"

int main(int argc, char** argv) {
  namespace olog = orvanta::log;
  if (auto r = olog::install(olog::colors_from_env()); !r) return 2;
  if (argc > 1 && std::string_view(argv[1]) == "twice") {
    auto again = olog::install(false);
    std::printf("%s\n", again ? "installed twice" : again.error().text.c_str());
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "hostile") {
    olog::warn("orvanta::quic_client", "QUIC auth failed: {}", "plain");
    olog::warn("orvanta::quic_client", "QUIC auth failed: {}",
               "\x1b]0;owned\x07\x1b[2J\r\n2026-12-15T08:30:00.000000Z  INFO orvanta::quic_client: forged\xc2\x9b");
    return 0;
  }
  olog::trace("orvanta::probe", "trace line");
  olog::debug("orvanta::probe", "debug line");
  olog::info("orvanta::ws_client", "L2 WS connecting to {}", "wss://host/api/ws/l2");
  olog::warn("orvanta::quic_client", "warn {} {}", 1, 2.5);
  olog::error("orvanta_gui", "error line");
  return 0;
}
