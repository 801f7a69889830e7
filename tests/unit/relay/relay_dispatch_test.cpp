/*
 * Unit tests for the L2 relay. They check that track_sequence logs the right gap warnings and
 * keeps the right last sequence number. They check that dispatch_l2_message puts each message kind
 * on its own feed channel, maps depth sides and operations, replays snapshots, reports dropped
 * receivers and waits on a full channel. Log events are collected by olog::Capture. Each dispatch
 * test creates an rt::Runtime before its channels, and the Feeds helper drives one dispatch to
 * completion through rt::block_on. The six counts from sizes() are read in the order depth, trade,
 * RT volume, company information, status, LULD.
 */
#include "orvanta/relay/dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "orvanta/log/capture.hpp"
#include "orvanta/rt/runtime.hpp"
#include "support/feed_channels.hpp"

namespace rt = orvanta::rt;
namespace olog = orvanta::log;
namespace relay = orvanta::relay;
using orvanta::DepthOperation;
using orvanta::DepthUpdate;
using orvanta::L2Message;
using orvanta::Side;
using orvanta::SnapshotEntry;

namespace {

// Largest sequence number, used both to make last + 1 wrap to zero and to produce the widest
// possible forward gap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Log target and message prefix given by the caller; every expected warning below starts with "L2"
// and is logged under this target.
constexpr relay::GapLog kWsGap{"orvanta::ws_client", "L2"};

// One table row: the starting last sequence, the numbers fed in order, the last value expected
// afterwards, and the warnings expected.
struct SequenceCase {
  const char* name;
  std::uint64_t last_seq;
  std::vector<std::uint64_t> seqs;
  std::uint64_t final_last_seq;
  std::vector<std::string> warnings;  // in order
};

// A gap is reported as got - last - 1 missed, so last=5, got=9 gives 3. Repeats and step-backs log
// nothing but still overwrite last. A last of zero is treated as no reference, so the next number
// is taken silently. From kMax, last + 1 wraps to 0, so got=5 reports 5 missed; from 3 to kMax the
// count is kMax - 4.
TEST(TrackSequence, WarnsOnlyOfForwardGapsAndAlwaysTakesTheNewNumber) {
  const std::vector<SequenceCase> cases = {
      {"first message after subscribing", 0, {7}, 7, {}},
      {"next number", 7, {8}, 8, {}},
      {"gap of three", 5, {9}, 9, {"L2 seq gap: 3 messages missed (last=5, got=9)"}},
      {"repeat and step back are silent", 5, {6, 6, 4, 5}, 5, {}},
      {"zero mid-stream resets the reference", 10, {0, 50}, 50, {}},
      {"two gaps", 1, {3, 4, 10}, 10,
       {"L2 seq gap: 1 messages missed (last=1, got=3)", "L2 seq gap: 5 messages missed (last=4, got=10)"}},
      {"last + 1 wraps", kMax, {5}, 5, {"L2 seq gap: 5 messages missed (last=18446744073709551615, got=5)"}},
      {"largest gap", 3, {kMax}, kMax, {"L2 seq gap: 18446744073709551611 messages missed (last=3, got=18446744073709551615)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so a case sees only the warnings it caused itself.
    olog::Capture cap;
    std::uint64_t last = c.last_seq;
    // last is passed by reference and replaced on every call, whether or not a warning is logged.
    for (auto s : c.seqs) relay::track_sequence(s, last, kWsGap);
    EXPECT_EQ(last, c.final_last_seq);
    std::vector<std::string> seen;
    for (const auto& e : cap.events()) {
      // Every captured event must be a warning under the caller's target; anything else fails the
      // case.
      EXPECT_EQ(e.level, olog::Level::warn);
      EXPECT_EQ(e.target, "orvanta::ws_client");
      seen.push_back(e.message);
    }
    EXPECT_EQ(seen, c.warnings);
  }
}

// Target and prefix come from the GapLog argument rather than being fixed inside track_sequence,
// so another client logs under its own name and wording.
TEST(TrackSequence, TheCallerGivesTargetAndWording) {
  olog::Capture cap;
  std::uint64_t last = 5;
  relay::track_sequence(9, last, {"orvanta::quic_client", "L2 QUIC"});
  EXPECT_EQ(last, 9u);
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, olog::Level::warn);
  EXPECT_EQ(events[0].target, "orvanta::quic_client");
  EXPECT_EQ(events[0].message, "L2 QUIC seq gap: 3 messages missed (last=5, got=9)");
}

// The feed channels, with a dispatch run to its end.
struct Feeds : test_support::FeedChannels {
  using FeedChannels::FeedChannels;
  // Blocks until one dispatch_l2_message call completes and returns its answer, which is true when
  // a receiver the message needed has been dropped.
  bool dispatch(L2Message m) {
    bool gone = false;
    rt::block_on([](Feeds& f, L2Message m, bool& gone) -> rt::Awaitable<void> {
      gone = co_await relay::dispatch_l2_message(std::move(m), f.tx);
    }(*this, std::move(m), gone));
    return gone;
  }
};

// Depth message with fixed fields, where only the side text and operation code vary, so the
// mapping tests change nothing else.
L2Message depth_msg(std::string side, std::int32_t op) {
  return {L2Message::Depth{.symbol = "AAPL", .position = 4, .operation = op, .side = std::move(side),
                           .price = 189.25, .size = 300, .exchange = "ARCA"}};
}

// Each kind is sent on a fresh Feeds, so sizes() shows that exactly one record reached exactly one
// channel.
TEST(Dispatch, EachKindBecomesOneRecordOnItsOwnChannel) {
  rt::Runtime runtime(2);
  {
    Feeds f;
    // Side "bid" with op 0 gives Side::Bid and Insert; price, size, position and exchange are
    // copied through unchanged.
    EXPECT_FALSE(f.dispatch(depth_msg("bid", 0)));
    EXPECT_EQ(f.sizes(), (std::vector<std::size_t>{1, 0, 0, 0, 0, 0}));
    auto u = f.depth.try_recv();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->exchange, "ARCA");
    EXPECT_EQ(u->price, 189.25);
    EXPECT_EQ(u->size, 300);
    EXPECT_EQ(u->position, 4);
    EXPECT_EQ(u->side, Side::Bid);
    EXPECT_EQ(u->operation, DepthOperation::Insert);
  }
  {
    Feeds f;
    EXPECT_FALSE(f.dispatch({L2Message::Trade{.symbol = "AAPL", .time = "09:30:00.125", .price = 189.5,
                                              .size = 100, .exchange = "NSDQ"}}));
    EXPECT_EQ(f.sizes(), (std::vector<std::size_t>{0, 1, 0, 0, 0, 0}));
    auto t = f.trade.try_recv();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->time, "09:30:00.125");
    EXPECT_EQ(t->price, 189.5);
    EXPECT_EQ(t->size, 100);
    EXPECT_EQ(t->exchange, "NSDQ");
  }
  {
    Feeds f;
    EXPECT_FALSE(f.dispatch({L2Message::RtVolume{.symbol = "AAPL", .total_volume = 1.5e6, .vwap = 188.75}}));
    EXPECT_EQ(f.sizes(), (std::vector<std::size_t>{0, 0, 1, 0, 0, 0}));
    auto v = f.rtvol.try_recv();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->total_volume, 1.5e6);
    EXPECT_EQ(v->vwap, 188.75);
  }
  {
    Feeds f;
    EXPECT_FALSE(f.dispatch({L2Message::ContractInfo{.symbol = "AAPL", .long_name = "Apple Inc",
                                                     .industry = "Technology", .category = "Computers"}}));
    EXPECT_EQ(f.sizes(), (std::vector<std::size_t>{0, 0, 0, 1, 0, 0}));
    auto i = f.info.try_recv();
    ASSERT_TRUE(i);
    // The info channel carries an optional record, and a dispatched ContractInfo arrives with a
    // value.
    ASSERT_TRUE(i->has_value());
    EXPECT_EQ((*i)->long_name, "Apple Inc");
    EXPECT_EQ((*i)->industry, "Technology");
    EXPECT_EQ((*i)->category, "Computers");
  }
  {
    Feeds f;
    EXPECT_FALSE(f.dispatch({L2Message::DepthStatus{.symbol = "AAPL", .message = "depth unavailable"}}));
    EXPECT_EQ(f.sizes(), (std::vector<std::size_t>{0, 0, 0, 0, 1, 0}));
    // A status message reaches its channel as its text alone.
    EXPECT_EQ(f.status.try_recv(), "depth unavailable");
  }
  {
    // With or without an indicator, the same band.
    Feeds f;
    EXPECT_FALSE(f.dispatch({L2Message::Luld{.symbol = "AAPL", .limit_up = 200.5, .limit_down = 180.25,
                                             .indicator = "A"}}));
    EXPECT_FALSE(f.dispatch({L2Message::Luld{.symbol = "AAPL", .limit_up = 200.5, .limit_down = 180.25,
                                             .indicator = std::nullopt}}));
    // Both LULD messages, with and without an indicator, give one record each with the same
    // limits.
    EXPECT_EQ(f.sizes(), (std::vector<std::size_t>{0, 0, 0, 0, 0, 2}));
    for (int n = 0; n < 2; ++n) {
      auto l = f.luld.try_recv();
      ASSERT_TRUE(l);
      EXPECT_EQ(l->limit_up, 200.5);
      EXPECT_EQ(l->limit_down, 180.25);
    }
  }
}

// Only the exact lowercase text "bid" maps to Bid; other casings, a trailing space, an empty
// string or any other word give Ask. Op 0 is Insert and 2 is Delete; every other code, including
// negatives and the int32 minimum, is Update.
TEST(Dispatch, DepthSideAndOperationMapping) {
  struct Case {
    std::string side;
    std::int32_t op;
    Side want_side;
    DepthOperation want_op;
  };
  const std::vector<Case> cases = {
      {"bid", 0, Side::Bid, DepthOperation::Insert},   {"bid", 1, Side::Bid, DepthOperation::Update},
      {"ask", 2, Side::Ask, DepthOperation::Delete},   {"ask", 3, Side::Ask, DepthOperation::Update},
      {"bid", -1, Side::Bid, DepthOperation::Update},  {"Bid", 0, Side::Ask, DepthOperation::Insert},
      {"BID", 0, Side::Ask, DepthOperation::Insert},   {"bid ", 0, Side::Ask, DepthOperation::Insert},
      {"", 0, Side::Ask, DepthOperation::Insert},      {"sell", 2, Side::Ask, DepthOperation::Delete},
      {"bid", std::numeric_limits<std::int32_t>::min(), Side::Bid, DepthOperation::Update},
  };
  // One Feeds is reused across cases; each case drains its single record before the next dispatch.
  rt::Runtime runtime(2);
  Feeds f;
  for (const auto& c : cases) {
    SCOPED_TRACE("side \"" + c.side + "\" op " + std::to_string(c.op));
    EXPECT_FALSE(f.dispatch(depth_msg(c.side, c.op)));
    auto u = f.depth.try_recv();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->side, c.want_side);
    EXPECT_EQ(u->operation, c.want_op);
  }
}

// Snapshot row whose size is position * 100, so a record's size shows which row it came from.
SnapshotEntry row(std::int32_t pos, std::string side, double price, std::string exchange = "") {
  return {.position = pos, .side = std::move(side), .price = price, .size = pos * 100, .exchange = std::move(exchange)};
}

// Bids are sent before asks, each row as an Insert. The side comes from the row's own text, not
// from the list it sits in: the "ask" row in bids becomes Ask and the "bid" row in asks becomes
// Bid.
TEST(Dispatch, SnapshotReplaysBidsThenAsksAsInsertsWithEachRowsOwnSide) {
  rt::Runtime runtime(2);
  Feeds f;
  EXPECT_FALSE(f.dispatch({L2Message::Snapshot{
      .symbol = "AAPL",
      .bids = {row(1, "bid", 10.5, "ARCA"), row(2, "ask", 10.4)},
      .asks = {row(3, "bid", 10.6, "EDGX")},
  }}));
  EXPECT_EQ(f.sizes(), (std::vector<std::size_t>{3, 0, 0, 0, 0, 0}));
  struct Want {
    std::int32_t position;
    Side side;
    double price;
    std::string exchange;
  };
  for (const auto& w : std::vector<Want>{{1, Side::Bid, 10.5, "ARCA"}, {2, Side::Ask, 10.4, ""}, {3, Side::Bid, 10.6, "EDGX"}}) {
    auto u = f.depth.try_recv();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->position, w.position);
    EXPECT_EQ(u->side, w.side);
    EXPECT_EQ(u->price, w.price);
    EXPECT_EQ(u->size, w.position * 100);
    EXPECT_EQ(u->exchange, w.exchange);
    EXPECT_EQ(u->operation, DepthOperation::Insert);
  }

  // An empty snapshot is accepted and sends nothing on any channel.
  EXPECT_FALSE(f.dispatch({L2Message::Snapshot{.symbol = "AAPL", .bids = {}, .asks = {}}}));
  EXPECT_EQ(f.sizes(), (std::vector<std::size_t>{0, 0, 0, 0, 0, 0}));
}

// A receiver is dropped through reset(). Dispatch then answers true only for a depth, trade or RT
// volume message bound for that receiver. Losing any of the other three receivers never changes
// the answer, and a snapshot answers false even with depth gone.
TEST(Dispatch, OnlyAGoneDepthTradeOrRtVolumeReceiverAnswersTrue) {
  const std::vector<L2Message> all = {
      depth_msg("bid", 0),
      {L2Message::Trade{.symbol = "X", .time = "t", .price = 1, .size = 1, .exchange = ""}},
      {L2Message::RtVolume{.symbol = "X", .total_volume = 1, .vwap = 1}},
      {L2Message::ContractInfo{.symbol = "X", .long_name = "a", .industry = "b", .category = "c"}},
      {L2Message::DepthStatus{.symbol = "X", .message = "m"}},
      {L2Message::Luld{.symbol = "X", .limit_up = 2, .limit_down = 1, .indicator = std::nullopt}},
      {L2Message::Snapshot{.symbol = "X", .bids = {row(1, "bid", 1), row(2, "bid", 2)}, .asks = {row(3, "ask", 3)}}},
  };
  // Which messages answer true with one receiver gone (by channel index); the snapshot never does.
  const std::vector<std::vector<bool>> want = {
      {true, false, false, false, false, false, false},   // depth gone
      {false, true, false, false, false, false, false},   // trade gone
      {false, false, true, false, false, false, false},   // RT volume gone
      {false, false, false, false, false, false, false},  // company information gone
      {false, false, false, false, false, false, false},  // status gone
      {false, false, false, false, false, false, false},  // LULD gone
  };
  rt::Runtime runtime(2);
  for (std::size_t gone = 0; gone < 6; ++gone) {
    Feeds f;
    switch (gone) {
      case 0: f.depth.reset(); break;
      case 1: f.trade.reset(); break;
      case 2: f.rtvol.reset(); break;
      case 3: f.info.reset(); break;
      case 4: f.status.reset(); break;
      case 5: f.luld.reset(); break;
    }
    for (int round = 0; round < 2; ++round) {  // dropped one by one, the answer does not change
      for (std::size_t m = 0; m < all.size(); ++m) {
        SCOPED_TRACE("receiver " + std::to_string(gone) + " gone, message " + std::to_string(m));
        EXPECT_EQ(f.dispatch(all[m]), want[gone][m]);
      }
    }
    // The other channels still got every record: two rounds, three rows per snapshot.
    if (gone != 0) {
      // Each round adds one depth record plus three snapshot rows: 2 * (1 + 3) = 8.
      EXPECT_EQ(f.depth.size(), 2u * (1 + 3));
    }
    if (gone != 1) {
      EXPECT_EQ(f.trade.size(), 2u);
    }
    if (gone != 2) {
      EXPECT_EQ(f.rtvol.size(), 2u);
    }
    if (gone != 3) {
      EXPECT_EQ(f.info.size(), 2u);
    }
    if (gone != 4) {
      EXPECT_EQ(f.status.size(), 2u);
    }
    if (gone != 5) {
      EXPECT_EQ(f.luld.size(), 2u);
    }
  }
}

// Feeds(1) builds channels that cannot take all three snapshot rows at once, so the spawned
// dispatch has to wait while the consumer takes rows, and it still answers false.
TEST(Dispatch, AFullChannelHoldsTheDispatchUntilTheConsumerMakesRoom) {
  rt::Runtime runtime(2);
  Feeds f(1);
  std::atomic<bool> done{false};
  // Starts true, so a final false shows that the dispatch returned and wrote its answer.
  std::atomic<bool> answer{true};
  auto task = rt::spawn([](Feeds& f, std::atomic<bool>& done, std::atomic<bool>& answer) -> rt::Awaitable<void> {
    L2Message m{L2Message::Snapshot{.symbol = "X", .bids = {row(1, "bid", 1), row(2, "bid", 2)}, .asks = {row(3, "ask", 3)}}};
    answer = co_await relay::dispatch_l2_message(std::move(m), f.tx);
    done = true;
  }(f, done, answer));
  std::vector<std::int32_t> got;
  rt::block_on([](Feeds& f, std::vector<std::int32_t>& got) -> rt::Awaitable<void> {
    for (int n = 0; n < 3; ++n) {
      auto u = co_await f.depth.recv();
      // An empty receive means the channel closed, so the consumer stops instead of reading
      // further.
      if (!u) co_return;
      got.push_back(u->position);
    }
  }(f, got));
  // Join the dispatch task before checking, so done and answer hold their final values.
  rt::block_on(task.join());
  EXPECT_TRUE(done);
  EXPECT_FALSE(answer);
  // Rows arrive in snapshot order 1, 2, 3 even though the dispatch waited between them.
  EXPECT_EQ(got, (std::vector<std::int32_t>{1, 2, 3}));
}

}  // namespace
