#pragma once

// The broker feed: one symbol's depth, trade, RT-volume and company-information channels fed
// from one broker connection, released when the connection's stop signal is set.
// Despite its name, `ibkr_client` is the feed's assembly, not a client: the connection is
// `ibkr::connect` (broker/ibkr.hpp) over the TWS client in tws/.

#include <atomic>
#include <memory>
#include <string>

#include "orvanta/book.hpp"
#include "orvanta/config.hpp"
#include "orvanta/error.hpp"
#include "orvanta/l2_types.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta::ibkr_client {

struct BrokerFeed {
  rt::Receiver<DepthUpdate> depth_rx;
  rt::Receiver<TradeUpdate> trade_rx;
  rt::Receiver<RtVolumeUpdate> rtvol_rx;
  rt::Receiver<CompanyInfo> info_rx;
  std::shared_ptr<std::atomic<bool>> depth_active;
};

/// Connects and starts the feed's tasks. `shutdown` true (or its sender gone) releases the
/// feed's own hold on the connection. With `skip_depth` no market-depth request is made.
/// The error is the connect's, unchanged.
rt::Awaitable<Result<BrokerFeed>> subscribe(std::string symbol, const Args& args, rt::WatchReceiver<bool> shutdown,
                                            bool skip_depth);

}  // namespace orvanta::ibkr_client
