#pragma once

// The six feed channels of a test, with their receiving ends.

#include <cstddef>
#include <string>
#include <vector>

#include "orvanta/feed.hpp"

namespace test_support {

struct FeedChannels {
  explicit FeedChannels(std::size_t capacity = 16, std::size_t depth_capacity = 0) {
    auto [d, dr] = orvanta::rt::channel<orvanta::DepthUpdate>(depth_capacity ? depth_capacity : capacity);
    auto [t, tr] = orvanta::rt::channel<orvanta::TradeUpdate>(capacity);
    auto [v, vr] = orvanta::rt::channel<orvanta::RtVolumeUpdate>(capacity);
    auto [i, ir] = orvanta::rt::channel<orvanta::CompanyInfo>(capacity);
    auto [s, sr] = orvanta::rt::channel<std::string>(capacity);
    auto [l, lr] = orvanta::rt::channel<orvanta::LuldUpdate>(capacity);
    tx = {d, t, v, i, s, l};
    depth = std::move(dr);
    trade = std::move(tr);
    rtvol = std::move(vr);
    info = std::move(ir);
    status = std::move(sr);
    luld = std::move(lr);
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
