#include "core/tunnel_connect.hpp"

#include "core/connection.hpp"
#include "orvanta/config.hpp"
#include "orvanta/endpoint_text.hpp"
#include "orvanta/ibkr_client.hpp"
#include "orvanta/log/log.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/tunnel_client.hpp"

namespace orvanta_gui {
namespace {

constexpr std::string_view kTarget = "orvanta_gui";

}  // namespace

orvanta::rt::Awaitable<orvanta::Result<void>> connect_via_tunnel(AppHandlePtr app, AppStatePtr state,
                                                                 std::string symbol, AppSettings settings,
                                                                 orvanta::rt::WatchReceiver<bool> shutdown) {
  namespace rt = orvanta::rt;
  const std::string key = settings.api_key.value_or("");
  if (key.empty()) co_return orvanta::fail("API key is required for quic-tunnel mode");
  if (settings.tunnel_ibkr_host.empty()) {
    co_return orvanta::fail("Tunnel IBKR Host is required for quic-tunnel mode");
  }

  auto local = co_await orvanta::tunnel_client::start_tunnel(settings.tunnel_quic_url, key, "ibkr", shutdown.clone());
  if (!local) co_return orvanta::fail("Failed to start tunnel: " + local.error().text);
  const std::string local_text = orvanta::endpoint_text(*local);
  // The broker host is only shown here; the relay's service decides where the tunnel leads.
  orvanta::log::info(kTarget, "L2 GUI: tunnel started on {} -> {} -> {}", local_text, settings.tunnel_quic_url,
                     settings.tunnel_ibkr_host);

  // The defaults, not the command line's broker settings: the tunnel's far end is fixed.
  orvanta::Args broker = orvanta::Args::defaults();
  broker.host = local->address().to_string();
  broker.port = local->port();
  auto feed = co_await orvanta::ibkr_client::subscribe(symbol, broker, shutdown.clone(), false);
  // On failure the tunnel keeps listening until the next connect or disconnect sets the signal.
  if (!feed) co_return orvanta::fail("IBKR connect via tunnel failed: " + feed.error().text);

  // The broker has no status texts or LULD bands: two channels nothing is ever sent on.
  auto status = rt::channel<std::string>(1);
  auto luld = rt::channel<orvanta::LuldUpdate>(1);
  FeedReceivers rx{std::move(feed->depth_rx),      std::move(feed->trade_rx), std::move(feed->rtvol_rx),
                   std::move(feed->info_rx),       std::move(status.receiver), std::move(luld.receiver)};
  auto result = co_await finish_connect(std::move(app), std::move(state), std::move(symbol), settings.protocol,
                                        std::move(shutdown), std::move(rx));
  // Closing them ends the status and LULD tasks at once.
  status.sender.reset();
  luld.sender.reset();
  feed->depth_active.reset();
  co_return result;
}

}  // namespace orvanta_gui
