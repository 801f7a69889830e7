#include "tunnel_connect.hpp"

namespace orvanta_gui {

// Placeholder until the tunnel-mode connect lands; replaced, never shipped.
orvanta::rt::Awaitable<std::expected<void, std::string>> connect_via_tunnel(AppHandlePtr, AppStatePtr, std::string,
                                                                            AppSettings,
                                                                            orvanta::rt::WatchReceiver<bool>) {
  co_return std::unexpected(std::string("quic-tunnel mode is not built yet"));
}

}  // namespace orvanta_gui
