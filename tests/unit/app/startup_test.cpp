/*
 * Tests how `merge_startup` builds one start-up view from the command line, the saved settings and
 * a stored key, and how `auto_connect_symbol` turns a raw symbol into the one used to connect.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

namespace orvanta_gui {
namespace {

using orvanta::Args;

// Every field differs from the defaults and from the saved values used below, so each result shows
// which source it came from.
Args command_line() {
  Args a;
  a.symbol = " abat ";
  a.remote = "wss://cli/ws";
  a.api_key = "cli-key";
  a.protocol = "quic-tunnel";
  a.quic_url = "quic://cli:1";
  a.tunnel_quic_url = "quic://cli-tunnel:2";
  a.tunnel_ibkr_host = "cli-gateway:4001";
  a.depth = 25;
  a.ibkr_rows = 7;
  a.luld_enabled = true;
  return a;
}

TEST(MergeStartup, NothingSavedOrStoredTakesTheCommandLine) {
  const auto v = merge_startup(command_line(), SavedSettings{}, std::nullopt);
  // The remote, key, protocol and both QUIC URLs come from the command line, and the sixth field
  // is the empty tunnel broker host.
  EXPECT_EQ(v.settings, (AppSettings{"wss://cli/ws", "cli-key", "quic-tunnel", "quic://cli:1", "quic://cli-tunnel:2", ""}));
  // The command line's tunnel broker host is never consulted.
  EXPECT_EQ(v.settings.tunnel_ibkr_host, "");
  EXPECT_EQ(v.depth, 25u);
  EXPECT_EQ(v.ibkr_rows, 7);
  EXPECT_TRUE(v.luld_enabled);
  // Passed through untouched: trimming and upper-casing belong to `auto_connect_symbol`.
  EXPECT_EQ(v.symbol, " abat ");
}

TEST(MergeStartup, SavedFieldsAndTheStoredKeyWin) {
  SavedSettings saved;
  saved.remote = "wss://saved/ws";
  saved.protocol = "ws";
  saved.quic_url = "";  // present though empty
  saved.tunnel_quic_url = "quic://saved-tunnel:3";
  saved.tunnel_ibkr_host = "saved-gateway:4001";
  saved.depth = 5;
  const auto v = merge_startup(command_line(), saved, std::string("stored-key"));
  EXPECT_EQ(v.settings, (AppSettings{"wss://saved/ws", "stored-key", "ws", "", "quic://saved-tunnel:3",
                                     "saved-gateway:4001"}));
  EXPECT_EQ(v.depth, 5u);  // no bound applied here
  // The broker rows, the LULD switch and the symbol come from the command line only.
  EXPECT_EQ(v.ibkr_rows, 7);
  EXPECT_TRUE(v.luld_enabled);
  EXPECT_EQ(v.symbol, " abat ");
}

TEST(MergeStartup, KeyRules) {
  struct Case {
    // Each case gives the command-line key, the stored key and the expected result. A stored key,
    // when present, wins even if it is empty.
    std::optional<std::string> cli, stored, want;
  } cases[] = {
      {"cli", std::nullopt, "cli"},
      {"cli", "stored", "stored"},
      {"cli", "", ""},  // an empty stored text is a key
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "stored", "stored"},
  };
  for (const auto& c : cases) {
    Args a;
    a.api_key = c.cli;
    EXPECT_EQ(merge_startup(a, SavedSettings{}, c.stored).settings.api_key, c.want)
        << c.cli.value_or("-") << " / " << c.stored.value_or("-");
  }
}

TEST(MergeStartup, DefaultsGiveTheDefaultRecord) {
  const auto v = merge_startup(Args::defaults(), SavedSettings{}, std::nullopt);
  // Both QUIC fields take the default QUIC URL, the key is absent and the tunnel broker host is
  // empty.
  EXPECT_EQ(v.settings, (AppSettings{Args::default_remote(), std::nullopt, "quic", Args::default_quic_url(),
                                     Args::default_quic_url(), ""}));
  EXPECT_EQ(v.depth, 10u);
  EXPECT_EQ(v.ibkr_rows, 10);
  EXPECT_FALSE(v.luld_enabled);
  EXPECT_EQ(v.symbol, std::nullopt);
}

TEST(AutoConnectSymbol, TrimsAndUpperCases) {
  struct Case {
    std::optional<std::string> in, want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   \t\n ", std::nullopt},
      {"\u3000\u00a0", std::nullopt},  // Unicode blanks only
      {" abat ", "ABAT"},
      {"\tbrk.b\n", "BRK.B"},
      {"\u3000tsla\u2003", "TSLA"},
      {"stra\u00dfe", "STRASSE"},     // Unicode rules, not ASCII
      {"a b", "A B"},                 // inner blanks stay
      {"x\xff", "X\xef\xbf\xbd"},     // invalid UTF-8 is replaced, not cut
  };
  for (const auto& c : cases) EXPECT_EQ(auto_connect_symbol(c.in), c.want) << c.in.value_or("<none>");
}

}  // namespace
}  // namespace orvanta_gui
