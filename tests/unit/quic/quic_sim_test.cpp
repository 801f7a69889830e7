// The QUIC relay client against the relay peer's simulation mode: two clients at once, one of
// them with LULD, each building a book from what it receives.

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/book.hpp"
#include "orvanta/log/capture.hpp"
#include "orvanta/quic_client.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"
#include "support/feed_channels.hpp"
#include "support/quic_peer.hpp"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
namespace olog = orvanta::log;

constexpr int kLevels = 12;

// Everything one client received, and what its book went through.
struct Seen {
  L2Book book{"SIM"};
  std::size_t depth = 0;
  bool both_sides = false;  // from the first moment both sides held a row
  std::size_t crossed = 0, emptied = 0;
  std::vector<TradeUpdate> trades;
  std::vector<RtVolumeUpdate> rtvol;
  std::vector<CompanyInfo> infos;
  std::vector<std::string> statuses;
  std::vector<LuldUpdate> lulds;
  std::optional<double> last_mid;

  void apply(DepthUpdate u) {
    ++depth;
    book.apply(std::move(u));
    auto bid = book.best_bid();
    auto ask = book.best_ask();
    if (!both_sides) {
      both_sides = bid && ask;
    } else if (!bid || !ask) {
      ++emptied;
    } else if (*bid >= *ask) {
      ++crossed;
    }
    if (bid && ask) last_mid = (*bid + *ask) / 2;
  }
};

struct Client {
  Client(std::string s, bool l) : symbol(std::move(s)), luld(l) {}

  std::string symbol;
  bool luld;
  test_support::FeedChannels feeds{64, 1000};
  rt::Watch<bool> stop = rt::watch(false);
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  Seen seen;

  void start(const std::string& url) {
    quic_client::subscribe({.url = url, .api_key = "any-key", .symbol = symbol, .with_luld = luld},
                           stop.receiver.clone(), connected, feeds.tx);
    feeds.tx = FeedSenders{};
  }
};

// Takes every record of the client's six channels until the deadline; depth first, so that
// the book sees the snapshot and the changes as soon as they come.
rt::Awaitable<void> collect(Client& c, rt::Clock::duration how_long) {
  auto deadline = rt::after(how_long);
  auto& f = c.feeds;
  for (;;) {
    auto r = co_await rt::select(deadline, f.depth, f.trade, f.rtvol, f.info, f.status, f.luld);
    switch (r.index()) {
      case 0: co_return;
      case 1: if (auto& v = std::get<1>(r)) c.seen.apply(std::move(*v)); else co_return; break;
      case 2: if (auto& v = std::get<2>(r)) c.seen.trades.push_back(std::move(*v)); break;
      case 3: if (auto& v = std::get<3>(r)) c.seen.rtvol.push_back(*v); break;
      case 4: if (auto& v = std::get<4>(r)) c.seen.infos.push_back(std::move(*v)); break;
      case 5: if (auto& v = std::get<5>(r)) c.seen.statuses.push_back(std::move(*v)); break;
      case 6: if (auto& v = std::get<6>(r)) c.seen.lulds.push_back(*v); break;
    }
  }
}

rt::Awaitable<void> collect_both(Client& a, Client& b, rt::Clock::duration how_long) {
  auto other = rt::spawn(collect(b, how_long));
  co_await collect(a, how_long);
  co_await other.join();
}

TEST(QuicSimulation, TwoClientsGetAGaplessSoundMarketAndLuldOnlyWhenAsked) {
  olog::Capture cap;
  test_support::QuicRelayPeer peer("good", "30s",
                           {"-sim", "-rate", "400", "-levels", std::to_string(kLevels), "-trades", "15",
                            "-status-every", "300ms", "-status-for", "200ms", "-luld-every", "500ms"});
  test_support::trust_only(peer.ca_file());
  rt::Runtime runtime{2};

  Client plain{"DEMO", false};
  Client banded{"SIMX", true};
  plain.start(peer.url());
  banded.start(peer.url());
  ASSERT_TRUE(cap.wait_for("L2 QUIC: authenticated and subscribed to DEMO", 10s));
  ASSERT_TRUE(cap.wait_for("L2 QUIC: authenticated and subscribed to SIMX (with LULD)", 10s));
  rt::block_on(collect_both(plain, banded, 3500ms));

  for (Client* c : {&plain, &banded}) {
    SCOPED_TRACE(c->symbol);
    const Seen& s = c->seen;
    // The snapshot alone is at least 3 rows a level; then changes at about 400 a second.
    EXPECT_GT(s.depth, std::size_t{6 * kLevels + 300});
    EXPECT_TRUE(s.both_sides);
    EXPECT_EQ(s.crossed, 0u);
    EXPECT_EQ(s.emptied, 0u);
    // A move of the touch may be half done when the run stops: a few levels more or less.
    auto bids = L2Book::aggregate(s.book.bids, 1000, true);
    auto asks = L2Book::aggregate(s.book.asks, 1000, false);
    EXPECT_NEAR(static_cast<double>(bids.size()), kLevels, 4);
    EXPECT_NEAR(static_cast<double>(asks.size()), kLevels, 4);
    std::size_t full = 0;
    for (const auto* side : {&bids, &asks}) {
      for (const auto& l : *side) {
        EXPECT_LE(l.exchanges.size(), 6u) << l.price;
        full += l.exchanges.size() >= 3;
      }
    }
    EXPECT_GE(full, std::size_t{2 * kLevels - 4});

    // Each trade moves the running totals by exactly its size and notional.
    ASSERT_GE(s.trades.size(), 10u);
    ASSERT_GE(s.rtvol.size() + 1, s.trades.size());
    ASSERT_TRUE(s.last_mid);
    for (std::size_t i = 0; i < s.trades.size(); ++i) {
      const auto& t = s.trades[i];
      EXPECT_GT(t.size, 0);
      EXPECT_EQ(t.time.size(), 8u) << t.time;
      EXPECT_FALSE(t.exchange.empty());
      EXPECT_NEAR(t.price, *s.last_mid, *s.last_mid * 0.01);
      if (i == 0 || i >= s.rtvol.size()) continue;
      const auto& now = s.rtvol[i];
      const auto& before = s.rtvol[i - 1];
      EXPECT_DOUBLE_EQ(now.total_volume - before.total_volume, static_cast<double>(t.size));
      const double notional = now.vwap * now.total_volume - before.vwap * before.total_volume;
      EXPECT_NEAR(notional, t.price * static_cast<double>(t.size), 1e-6 * now.vwap * now.total_volume);
    }

    ASSERT_FALSE(s.infos.empty());
    ASSERT_TRUE(s.infos.front().has_value());
    EXPECT_FALSE(s.infos.front()->long_name.empty());
    // A status text, and later the empty one that clears it.
    auto shown = std::ranges::find_if(s.statuses, [](const std::string& t) { return !t.empty(); });
    ASSERT_NE(shown, s.statuses.end());
    EXPECT_NE(std::find(shown, s.statuses.end(), std::string{}), s.statuses.end());
  }

  EXPECT_TRUE(plain.seen.lulds.empty());
  ASSERT_GE(banded.seen.lulds.size(), 2u);
  for (const auto& band : banded.seen.lulds) {
    EXPECT_LT(band.limit_down, *banded.seen.last_mid);
    EXPECT_GT(band.limit_up, *banded.seen.last_mid);
    EXPECT_NEAR(band.limit_up - band.limit_down, 0.10 * *banded.seen.last_mid, 0.01 * *banded.seen.last_mid);
  }

  EXPECT_TRUE(cap.find("seq gap").empty());
  EXPECT_TRUE(cap.find("Failed to decode").empty());

  for (Client* c : {&plain, &banded}) c->stop.sender.send(true);
  EXPECT_TRUE(cap.wait_for("L2 QUIC: clean disconnect for DEMO", 5s));
  EXPECT_TRUE(cap.wait_for("L2 QUIC: clean disconnect for SIMX", 5s));
}

}  // namespace
}  // namespace orvanta
