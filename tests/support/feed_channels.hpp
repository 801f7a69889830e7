/*
 * Makes six feed channels with make_feed_channels and keeps the senders (tx) beside each receiving
 * end as its own public field, so a test can push records through tx and read or drain one
 * receiver at a time; sizes reports the queue lengths in the order depth, trade, rtvol, info,
 * status, luld.
 */
#pragma once

// The six feed channels of a test, with their receiving ends.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/feed.hpp"

namespace test_support {

struct FeedChannels {
  // A depth_capacity of zero means depth takes the shared capacity: FeedChannels(16) gives every
  // channel 16, while FeedChannels(16, 256) gives depth 256 and the others 16.
  explicit FeedChannels(std::size_t capacity = 16, std::size_t depth_capacity = 0) {
    auto channels = orvanta::make_feed_channels({.depth = depth_capacity ? depth_capacity : capacity,
                                                 .trade = capacity,
                                                 .rtvol = capacity,
                                                 .info = capacity,
                                                 .status = capacity,
                                                 .luld = capacity});
    tx = std::move(channels.tx);
    depth = std::move(channels.rx.depth_rx);
    trade = std::move(channels.rx.trade_rx);
    rtvol = std::move(channels.rx.rtvol_rx);
    info = std::move(channels.rx.info_rx);
    status = std::move(channels.rx.status_rx);
    luld = std::move(channels.rx.luld_rx);
  }

  /// How many records are queued on each channel, in channel order.
  std::vector<std::size_t> sizes() const {
    return {depth.size(), trade.size(), rtvol.size(), info.size(), status.size(), luld.size()};
  }

  orvanta::FeedSenders tx;
  orvanta::rt::Receiver<orvanta::DepthUpdate> depth;
  orvanta::rt::Receiver<orvanta::TradeUpdate> trade;
  orvanta::rt::Receiver<orvanta::RtVolumeUpdate> rtvol;
  orvanta::rt::Receiver<orvanta::CompanyInfo> info;
  orvanta::rt::Receiver<std::string> status;
  orvanta::rt::Receiver<orvanta::LuldUpdate> luld;
};

}  // namespace test_support
