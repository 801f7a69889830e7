#pragma once

// What both relay clients do with every decoded relay message: check its sequence number, then
// turn its payload into feed records on the six feed channels. The two clients differ only in
// the log target and the wording of the gap warning.

#include <cstdint>
#include <string_view>

#include "orvanta/feed.hpp"
#include "orvanta/l2_types.hpp"
#include "orvanta/rt/asio.hpp"

namespace orvanta::relay {

/// Where a client's sequence-gap warning goes: its log target, and the words the warning
/// begins with ("L2" gives "L2 seq gap: ...").
struct GapLog {
  std::string_view target;
  std::string_view label;
};

/// Warns when `seq` skips numbers after `last_seq` (0 = nothing seen since subscribing), then
/// takes `seq` as the new `last_seq` whatever it is. Unsigned arithmetic wraps.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, GapLog where);

/// Sends the message's record(s) on its channel, waiting while the channel is full. True when
/// the depth, trade or RT-volume receiver is gone; a gone company/status/LULD receiver only
/// drops the record. A snapshot always answers false. Logs nothing.
rt::Awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& tx);

}  // namespace orvanta::relay
