#include "core/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.hpp"
#include "orvanta/build_info.hpp"
#include "orvanta/log/capture.hpp"
#include "orvanta/rt/blocking.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/time.hpp"
#include "store/secret_store.hpp"
#include "support/command_rig.hpp"
#include "support/settings_fixture.hpp"

namespace {

namespace rt = orvanta::rt;
using namespace test_support;
using orvanta_gui::SavedSettings;
using test_support::fs::path;

// Commands that write settings reach the secret store: they run only on the private bus of
// with_secret_service.sh, never against the user's own keyring.
bool on_private_bus(const char* mode) {
  const char* got = std::getenv("ORVANTA_TEST_SECRET_SERVICE");
  return got != nullptr && std::string(got) == mode;
}

// Every command's settings work goes to a temporary configuration folder.
class Commands : public test_support::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Without the private bus no Secret Service can be reached at all.
    if (!on_private_bus("keyring") && !on_private_bus("silent")) {
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    }
  }

  // What a rejected command must leave alone.
  struct Snapshot {
    json state, settings;
    std::optional<std::string> file;
    std::size_t events;
    bool depth_changed;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot(Rig& rig) {
    return Snapshot{rig.get_state(), rig.get_settings(), read(main_file()), rig.app->events().size(),
                    rig.state->depth_changed.load()};
  }

  static std::string save_args(const std::string& remote, const std::string& key, const std::string& protocol = "ws") {
    return json{{"remote", remote},       {"apiKey", key},          {"protocol", protocol},
                {"quicUrl", "quic://q:1"}, {"tunnelQuicUrl", "quic://t:2"}, {"tunnelIbkrHost", "gw:4002"}}
        .dump();
  }
  static SavedSettings file_record(const std::string& remote, std::optional<std::uint64_t> depth,
                                   const std::string& protocol = "ws") {
    SavedSettings s;
    s.remote = remote;
    s.protocol = protocol;
    s.quic_url = "quic://q:1";
    s.depth = depth;
    s.tunnel_quic_url = "quic://t:2";
    s.tunnel_ibkr_host = "gw:4002";
    return s;
  }

  rt::Runtime runtime{2};
};

using CommandArgs = Commands;

// ---- the handler ----------------------------------------------------------------------------

TEST_F(Commands, UnknownNamesAreNotHandledAndTheInvocationIsUntouched) {
  Rig rig;
  for (const std::string& name : {std::string("Connect"), std::string("connect "), std::string("get_version\n"),
                                  std::string(), std::string("getState"), std::string("plugin:event|listen"),
                                  std::string("get_state\0", 10), std::string("close")}) {
    bool answered = false;
    orvanta_gui::Invocation inv{R"({"symbol":"X","depth":1})", rig.app, rig.app->get_window("main"),
                                [&answered](CommandResult) { answered = true; }};
    EXPECT_FALSE(rig.handler(name, inv)) << name;
    EXPECT_EQ(inv.args_json, R"({"symbol":"X","depth":1})");
    EXPECT_TRUE(inv.respond);
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(rig.get_state()["symbol"], nullptr);
  EXPECT_TRUE(rig.app->events().empty());
}

TEST_F(Commands, GetVersionAnswersAtOnceOnTheCallingThread) {
  Rig rig;
  std::thread::id answered_on;
  std::optional<CommandResult> result;
  orvanta_gui::Invocation inv{"{}", rig.app, rig.app->get_window("main"), [&](CommandResult r) {
                                answered_on = std::this_thread::get_id();
                                result = std::move(r);
                              }};
  ASSERT_TRUE(rig.handler("get_version", inv));
  ASSERT_TRUE(result.has_value());  // answered before the handler returned
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  ASSERT_TRUE(result->has_value());
  const std::string stamp = json::parse(**result).get<std::string>();
  EXPECT_EQ(stamp, std::string(orvanta::build_stamp()));
  // "<version> (<eight lower-case hex digits>)"
  const auto open = stamp.find(" (");
  ASSERT_NE(open, std::string::npos) << stamp;
  const std::string hex = stamp.substr(open + 2);
  EXPECT_EQ(hex.size(), 9u) << stamp;
  EXPECT_EQ(hex.back(), ')') << stamp;
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), 8u) << stamp;
  EXPECT_EQ(stamp.substr(0, open).find_first_not_of("0123456789."), std::string::npos) << stamp;
  EXPECT_EQ(orvanta_gui::idle_title(), "vqL2 v" + stamp);

  // It never fails for a key it does not know.
  std::optional<CommandResult> extra;
  orvanta_gui::Invocation with_key{R"({"x":1})", rig.app, rig.app->get_window("main"),
                                   [&](CommandResult r) { extra = std::move(r); }};
  ASSERT_TRUE(rig.handler("get_version", with_key));
  ASSERT_TRUE(extra.has_value() && extra->has_value());
  EXPECT_EQ(json::parse(**extra).get<std::string>(), stamp);
}

// The handler returns before the command runs: with the only worker held, every command is
// still accepted at once and answers once the worker is free.
TEST_F(Commands, EveryOtherCommandRunsAsItsOwnTaskAndIsNotAwaited) {
  rt::Runtime one(1);
  Rig rig;
  std::promise<void> release;
  auto hold = release.get_future().share();
  auto blocker = rt::spawn(one.executor(), [](std::shared_future<void> hold) -> rt::Awaitable<void> {
    hold.wait_for(20s);  // blocks the worker on purpose
    co_return;
  }(hold));
  std::vector<std::future<CommandResult>> answers;
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_state", "{}"}, {"get_settings", "{}"}, {"set_stats_visible", R"({"visible":false})"},
           {"set_always_on_top", R"({"enabled":true})"}, {"disconnect", "{}"}, {"close_window", "{}"}}) {
    auto answer = rig.start(name, args);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->wait_for(50ms), std::future_status::timeout) << name << " ran inside the handler";
    answers.push_back(std::move(*answer));
  }
  release.set_value();
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(a.get().has_value());
  }
  rt::block_on(blocker.join());
  EXPECT_EQ(rig.window().closes(), 1);
}

// ---- argument rules -------------------------------------------------------------------------

TEST_F(CommandArgs, MissingExtraNullAndMistypedArgumentsAreRejectedAndNothingChanges) {
  Rig rig;
  rig.ok("set_stats_visible", R"({"visible":true})");
  const Snapshot before = snapshot(rig);
  const std::string good_save =
      R"("remote":"ws://r","apiKey":"K-SECRET-1","protocol":"ws","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"h")";
  struct Case {
    std::string command, args, error;
  };
  const std::vector<Case> cases = {
      {"connect", R"({"depth":5})", "invalid args `symbol` for command `connect`: missing required key `symbol`"},
      {"connect", R"({"symbol":"AAPL"})", "invalid args `depth` for command `connect`: missing required key `depth`"},
      {"connect", R"({"symbol":"AAPL","depth":-1})",
       "invalid args `depth` for command `connect`: expected an unsigned integer, found a negative integer"},
      {"connect", R"({"symbol":"AAPL","depth":2.5})",
       "invalid args `depth` for command `connect`: expected an unsigned integer, found a number with a fraction or exponent"},
      {"connect", R"({"symbol":"AAPL","depth":10.0})",
       "invalid args `depth` for command `connect`: expected an unsigned integer, found a number with a fraction or exponent"},
      {"connect", R"({"symbol":"AAPL","depth":18446744073709551616})",
       "invalid args `depth` for command `connect`: expected an unsigned integer, found a number with a fraction or exponent"},
      {"connect", R"({"symbol":"AAPL","depth":"10"})",
       "invalid args `depth` for command `connect`: expected an unsigned integer, found a string"},
      {"connect", R"({"symbol":null,"depth":10})",
       "invalid args `symbol` for command `connect`: expected a string, found null"},
      {"connect", R"({"symbol":["AAPL"],"depth":10})",
       "invalid args `symbol` for command `connect`: expected a string, found an array"},
      {"connect", R"({"symbol":"AAPL","depth":10,"extra":1})",
       "invalid args for command `connect`: unexpected key `extra`"},
      {"connect", R"(["AAPL",10])", "invalid args for command connect: expected an object"},
      {"connect", R"({"symbol":"AAPL","depth":10)", "invalid args for command connect: expected an object"},
      {"connect", "", "invalid args for command connect: expected an object"},
      {"disconnect", R"({"now":true})", "invalid args for command `disconnect`: unexpected key `now`"},
      {"disconnect", "null", "invalid args for command disconnect: expected an object"},
      {"set_depth", "{}", "invalid args `depth` for command `set_depth`: missing required key `depth`"},
      {"set_depth", R"({"depth":null})", "invalid args `depth` for command `set_depth`: expected an unsigned integer, found null"},
      {"set_depth", R"({"depth":-3})",
       "invalid args `depth` for command `set_depth`: expected an unsigned integer, found a negative integer"},
      {"set_depth", R"({"depth":true})", "invalid args `depth` for command `set_depth`: expected an unsigned integer, found a boolean"},
      {"set_stats_visible", R"({"visible":"false"})",
       "invalid args `visible` for command `set_stats_visible`: expected a boolean, found a string"},
      {"set_stats_visible", R"({"visible":0})",
       "invalid args `visible` for command `set_stats_visible`: expected a boolean, found an unsigned integer"},
      {"set_stats_visible", R"({"enabled":false})",
       "invalid args `visible` for command `set_stats_visible`: missing required key `visible`"},
      {"set_always_on_top", R"({"enabled":null})",
       "invalid args `enabled` for command `set_always_on_top`: expected a boolean, found null"},
      {"set_always_on_top", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_always_on_top`: expected a boolean, found a string"},
      {"set_luld_enabled", "{}", "invalid args `enabled` for command `set_luld_enabled`: missing required key `enabled`"},
      {"set_luld_enabled", R"({"enabled":false,"visible":true})",
       "invalid args for command `set_luld_enabled`: unexpected key `visible`"},
      {"get_state", R"({"x":1})", "invalid args for command `get_state`: unexpected key `x`"},
      {"get_settings", R"({"x":1})", "invalid args for command `get_settings`: unexpected key `x`"},
      {"close_window", R"({"force":true})", "invalid args for command `close_window`: unexpected key `force`"},
      {"get_version", "[]", "invalid args for command get_version: expected an object"},
      {"save_settings", "{" + good_save.substr(good_save.find(",\"apiKey")+1) + "}",
       "invalid args `remote` for command `save_settings`: missing required key `remote`"},
      {"save_settings", R"({"remote":"ws://r","apiKey":null,"protocol":"ws","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"h"})",
       "invalid args `apiKey` for command `save_settings`: expected a string, found null"},
      {"save_settings", R"({"remote":"ws://r","api_key":"K-SECRET-1","protocol":"ws","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"h"})",
       "invalid args `apiKey` for command `save_settings`: missing required key `apiKey`"},
      {"save_settings", R"({"remote":"ws://r","apiKey":"K-SECRET-1","protocol":1,"quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"h"})",
       "invalid args `protocol` for command `save_settings`: expected a string, found an unsigned integer"},
      {"save_settings", R"({"remote":"ws://r","apiKey":"K-SECRET-1","protocol":"ws","quicUrl":"q","tunnelQuicUrl":"t"})",
       "invalid args `tunnelIbkrHost` for command `save_settings`: missing required key `tunnelIbkrHost`"},
      {"save_settings", "{" + good_save + R"(,"depth":5})", "invalid args for command `save_settings`: unexpected key `depth`"},
  };
  for (const auto& c : cases) {
    auto r = rig.invoke(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(r.error(), c.error) << c.command << " " << c.args;
    EXPECT_EQ(r.error().find("K-SECRET-1"), std::string::npos);
    EXPECT_EQ(snapshot(rig), before) << c.command << " " << c.args;
  }
  EXPECT_TRUE(rig.window().always_on_top_calls().empty());
  EXPECT_EQ(rig.window().closes(), 0);
  EXPECT_TRUE(rig.window().titles().empty());
}

// The object is checked first, before the state and the window a command needs.
TEST_F(CommandArgs, ArgumentsThatAreNoObjectAreRefusedBeforeAnythingElse) {
  auto bare = std::make_shared<test_support::RecorderApp>();
  Rig rig;
  std::promise<CommandResult> answer;
  auto got = answer.get_future();
  orvanta_gui::Invocation inv{"[]", bare, nullptr, [&](CommandResult r) { answer.set_value(std::move(r)); }};
  ASSERT_TRUE(rig.handler("set_always_on_top", inv));
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid args for command set_always_on_top: expected an object");
}

TEST_F(CommandArgs, AStateThatWasNeverRegisteredIsReported) {
  Rig rig;
  auto bare = std::make_shared<test_support::RecorderApp>();
  std::promise<CommandResult> answer;
  auto got = answer.get_future();
  orvanta_gui::Invocation inv{"{}", bare, bare->get_window("main"), [&](CommandResult r) { answer.set_value(std::move(r)); }};
  ASSERT_TRUE(rig.handler("get_state", inv));
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "state not managed for command `get_state`");
}

// A command ended before it finished (its run time shutting down) leaves its answer uncalled
// and lets it go: the shell answers the page for an answer that goes uncalled.
TEST_F(Commands, ACommandEndedUnfinishedReleasesItsAnswerUncalled) {
  auto one = std::make_unique<rt::Runtime>(1);
  Rig rig;
  auto held = rig.state->always_on_top.try_lock();  // get_state waits for it
  ASSERT_TRUE(held);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  std::atomic<int> calls{0};
  orvanta_gui::Invocation inv{"{}", rig.app, rig.app->get_window("main"),
                              [token = std::move(token), &calls](CommandResult) { ++calls; }};
  ASSERT_TRUE(rig.handler("get_state", inv));
  inv.respond = nullptr;
  while (rig.state->symbol.try_lock()) std::this_thread::sleep_for(1ms);  // get_state has it
  EXPECT_FALSE(alive.expired());
  one.reset();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(alive.expired());
}

// ---- connect and the symbol -----------------------------------------------------------------

// The tunnel mode without a key fails before anything is started, after the connect has reset
// the state: the stored symbol shows what the command made of the text.
orvanta_gui::AppSettings keyless_tunnel() {
  auto s = start_settings();
  s.protocol = "quic-tunnel";
  return s;
}

TEST_F(Commands, ConnectTrimsAndUpperCasesTheSymbol) {
  Rig rig(keyless_tunnel());
  struct Case {
    std::string given, stored;
  };
  const std::vector<Case> cases = {
      {"  abat  ", "ABAT"},
      {"\t\n msft \r", "MSFT"},
      {"\u00a0\u3000brk.b\u2003\u2028", "BRK.B"},
      {"\u0085nvda\u205f", "NVDA"},
      {"ß", "SS"},
      {"straße", "STRASSE"},
      {"ǆ", "Ǆ"},
      {"ǅ", "Ǆ"},
      {"ﬁ", "FI"},
      {"iı", "II"},
      {"ab cd", "AB CD"},  // inner blanks stay
      {"\u200babc", "\u200bABC"},  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    auto r = rig.invoke("connect", json{{"symbol", c.given}, {"depth", 12}}.dump());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "API key is required for quic-tunnel mode");
    EXPECT_EQ(rig.get_state()["symbol"], c.stored) << c.given;
  }
}

TEST_F(Commands, ABlankSymbolIsRefusedBeforeAnythingChanges) {
  Rig rig(keyless_tunnel());
  rig.ok("set_depth", R"({"depth":33})");
  const auto before = snapshot(rig);
  for (const std::string blank : {"", " ", "\t\r\n", "\u00a0\u2003\u3000", "\u2028\u2029\u0085"}) {
    auto r = rig.invoke("connect", json{{"symbol", blank}, {"depth", 50}}.dump());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Symbol cannot be empty");
  }
  EXPECT_EQ(snapshot(rig), before);
  EXPECT_EQ(rig.get_state()["depth"], 33);
}

TEST_F(Commands, ConnectAndSetDepthRaiseTheDepthToTen) {
  Rig rig(keyless_tunnel());
  for (const auto& [given, stored] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 10}, {3, 10}, {10, 10}, {11, 11}, {500, 500}, {18446744073709551615ull, 18446744073709551615ull}}) {
    // A connect that fails still keeps the display depth it was given.
    (void)rig.invoke("connect", json{{"symbol", "x"}, {"depth", given}}.dump());
    EXPECT_EQ(rig.get_state()["depth"].get<std::uint64_t>(), stored) << given;
    rig.ok("set_depth", json{{"depth", 1}}.dump());
    EXPECT_EQ(rig.get_state()["depth"], 10);
    rig.state->depth_changed = false;
    rig.ok("set_depth", json{{"depth", given}}.dump());
    EXPECT_EQ(rig.get_state()["depth"].get<std::uint64_t>(), stored) << given;
    EXPECT_TRUE(rig.state->depth_changed.load());
    EXPECT_EQ(SavedSettings::load().depth, stored);
  }
  EXPECT_TRUE(rig.app->events("connection-status").empty());  // no connect ever started
}

// ---- state, window and switches -------------------------------------------------------------

TEST_F(Commands, GetStateBeforeAnyConnect) {
  Rig rig;
  auto r = rig.invoke("get_state");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            R"({"symbol":null,"connected":false,"depth":20,"ibkr_rows":7,"company_info":null,)"
            R"("stats_visible":true,"always_on_top":false})");
}

// The company record sits in the snapshot as an object; its texts come from the broker
// unchecked, so a bad byte becomes U+FFFD as in its event.
TEST_F(Commands, TheStateSnapshotHoldsTheCompanyRecordAsAnObject) {
  orvanta_gui::StatePayload p{"ABAT", true, 12, -1, orvanta_gui::CompanyInfoPayload{"Acme \"A\"\xff", "", "Tools"}, false,
                              true};
  EXPECT_EQ(orvanta_gui::to_json(p),
            R"({"symbol":"ABAT","connected":true,"depth":12,"ibkr_rows":-1,)"
            R"("company_info":{"long_name":"Acme \"A\")" "\xEF\xBF\xBD" R"(","industry":"","category":"Tools"},)"
            R"("stats_visible":false,"always_on_top":true})");
}

TEST_F(Commands, GetSettingsShowsAnAbsentKeyAsEmptyText) {
  Rig rig;
  auto r = rig.invoke("get_settings");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            R"({"remote":"ws://127.0.0.1:1/api/ws/l2","api_key":"","protocol":"ws","quic_url":"quic://127.0.0.1:1",)"
            R"("tunnel_quic_url":"quic://127.0.0.1:1","tunnel_ibkr_host":"gw:4001"})");
  auto with_key = start_settings();
  with_key.api_key = " k ";
  Rig keyed(with_key);
  EXPECT_EQ(keyed.get_settings()["api_key"], " k ");
}

// A --remote or --api-key given as raw bytes reaches the settings unchecked: the dialog still
// gets its payload, each bad byte as U+FFFD.
TEST_F(Commands, GetSettingsReplacesBytesThatAreNoUtf8) {
  auto settings = start_settings();
  settings.remote = "ws://h\xff/x";
  settings.api_key = "k\xc3";
  settings.tunnel_ibkr_host = "gw\xed\xa0\x80:1";  // an encoded surrogate
  Rig rig(settings);
  auto r = rig.invoke("get_settings");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "{\"remote\":\"ws://h\xEF\xBF\xBD/x\",\"api_key\":\"k\xEF\xBF\xBD\",\"protocol\":\"ws\","
                "\"quic_url\":\"quic://127.0.0.1:1\",\"tunnel_quic_url\":\"quic://127.0.0.1:1\","
                "\"tunnel_ibkr_host\":\"gw\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD:1\"}");
}

TEST_F(Commands, WindowSwitchesKeepTheirValueWhenTheWindowFails) {
  Rig rig;
  rig.ok("set_stats_visible", R"({"visible":false})");
  rig.ok("set_always_on_top", R"({"enabled":true})");
  EXPECT_EQ(rig.get_state()["stats_visible"], false);
  EXPECT_EQ(rig.get_state()["always_on_top"], true);
  rig.window().fail_with("window is gone");
  auto r = rig.invoke("set_always_on_top", R"({"enabled":false})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "window is gone");
  EXPECT_EQ(rig.get_state()["always_on_top"], false);  // stored before the window was asked
  EXPECT_EQ(rig.window().always_on_top_calls(), (std::vector<bool>{true, false}));
  auto closed = rig.invoke("close_window");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "window is gone");
  rig.window().fail_with(std::nullopt);
  EXPECT_TRUE(rig.invoke("close_window").has_value());
  EXPECT_EQ(rig.window().closes(), 2);
  EXPECT_EQ(read(main_file()), std::nullopt);  // none of them is saved
}

TEST_F(Commands, DisconnectAnnouncesAndRetitlesWithoutTheConnectLock) {
  Rig rig(keyless_tunnel());
  (void)rig.invoke("connect", R"({"symbol":"abat","depth":10})");
  // A connect that never ends holds the connect lock; a disconnect does not wait for it.
  auto held = rt::spawn([](orvanta_gui::AppStatePtr s) -> rt::Awaitable<void> {
    auto guard = co_await s->connect_lock.lock();
    co_await rt::sleep(60s);
  }(rig.state));
  while (rig.state->connect_lock.try_lock()) std::this_thread::sleep_for(1ms);
  rig.app->clear();
  rig.ok("disconnect");
  rig.ok("disconnect");
  auto status = rig.app->payloads("connection-status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0], R"({"connected":false,"symbol":"ABAT","ibkr_rows":7,"protocol":null})");
  EXPECT_EQ(rig.window().titles(), (std::vector<std::string>{orvanta_gui::idle_title(), orvanta_gui::idle_title()}));
  EXPECT_EQ(rig.get_state()["symbol"], "ABAT");
  held.abort();
  rt::block_on(held.join());

  // Without a symbol ever set, the event carries null.
  Rig fresh;
  fresh.ok("disconnect");
  auto first = fresh.payloads("connection-status");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["symbol"], nullptr);
}

TEST_F(Commands, LuldSwitchWhileDisconnected) {
  Rig rig;
  rig.ok("set_luld_enabled", R"({"enabled":true})");
  EXPECT_TRUE(rig.app->events().empty());
  rig.ok("set_luld_enabled", R"({"enabled":false})");
  auto luld = rig.app->payloads("luld-connection-status");
  ASSERT_EQ(luld.size(), 1u);
  EXPECT_EQ(luld[0], R"({"connected":false})");
  EXPECT_TRUE(rig.app->events("connection-status").empty());
}

// A relay that cannot be reached still makes a connection (its client keeps retrying).
TEST_F(Commands, LuldSwitchWhileConnectedReconnects) {
  Rig rig;
  rig.ok("connect", R"({"symbol":"abat","depth":10})");
  ASSERT_EQ(rig.app->events("connection-status").size(), 1u);
  rig.app->clear();
  rig.ok("set_luld_enabled", R"({"enabled":true})");
  auto status = rig.payloads("connection-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["connected"], true);
  EXPECT_EQ(status[0]["symbol"], "ABAT");
  rig.app->clear();
  rig.ok("set_luld_enabled", R"({"enabled":false})");
  ASSERT_EQ(rig.app->events("connection-status").size(), 1u);
  // Each connection's client says, whenever it likes, that the relay is unreachable.
  auto events = rig.app->events();
  std::erase_if(events, [](const auto& e) { return e.name == "depth-status"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "luld-connection-status");
  EXPECT_EQ(events.back().json()["connected"], false);
  for (const auto& text : rig.payloads("depth-status")) EXPECT_EQ(text, "Relay unreachable, retrying\u2026");
  rig.ok("disconnect");
}

// get_state holds all seven locks together: a change to the first field issued while it waits
// for the last one lands after its answer, never inside it.
TEST_F(Commands, GetStateReadsOneMoment) {
  Rig rig;
  std::promise<void> release;
  auto hold = release.get_future().share();
  auto holder = rt::spawn([](orvanta_gui::AppStatePtr s, std::shared_future<void> hold) -> rt::Awaitable<void> {
    auto guard = co_await s->always_on_top.lock();
    auto wait = [hold] { hold.wait_for(20s); };
    co_await rt::spawn_blocking(std::move(wait));
  }(rig.state, hold));
  while (rig.state->always_on_top.try_lock()) std::this_thread::sleep_for(1ms);
  auto answer = rig.start("get_state", "{}");
  ASSERT_TRUE(answer);
  while (rig.state->symbol.try_lock()) std::this_thread::sleep_for(1ms);  // get_state has it
  EXPECT_EQ(answer->wait_for(100ms), std::future_status::timeout);  // it waits
  std::atomic<bool> written{false};
  auto writer = rt::spawn([](orvanta_gui::AppStatePtr s, std::atomic<bool>& written) -> rt::Awaitable<void> {
    auto guard = co_await s->symbol.lock();
    *guard = "LATE";
    written = true;
  }(rig.state, written));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(written.load());  // get_state still holds the symbol lock
  release.set_value();
  ASSERT_EQ(answer->wait_for(20s), std::future_status::ready);
  auto r = answer->get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::parse(*r)["symbol"], nullptr);
  rt::block_on(writer.join());
  rt::block_on(holder.join());
  EXPECT_EQ(rig.get_state()["symbol"], "LATE");
}

// ---- settings with the secret store -----------------------------------------------------------

class CommandsKeyring : public Commands {
 protected:
  void SetUp() override {
    ASSERT_TRUE(on_private_bus("keyring")) << "run through tests/support/with_secret_service.sh keyring";
    Commands::SetUp();
    orvanta_gui::keyring_delete();
  }
  void TearDown() override {
    orvanta_gui::keyring_delete();
    Commands::TearDown();
  }

};

TEST_F(CommandsKeyring, SaveSettingsKeepsTheKeyInTheStoreAndTheDepthInTheFile) {
  orvanta::log::Capture logs;
  Rig rig(keyless_tunnel());
  write(main_file(), R"({"remote":"ws://old","depth":42,"protocol":"quic"})");
  rig.ok("save_settings", save_args("ws://new", "K-SECRET-77", "quic-tunnel"));
  EXPECT_EQ(rig.invoke("get_settings").value_or(""),
            R"({"remote":"ws://new","api_key":"K-SECRET-77","protocol":"quic-tunnel","quic_url":"quic://q:1",)"
            R"("tunnel_quic_url":"quic://t:2","tunnel_ibkr_host":"gw:4002"})");
  EXPECT_EQ(orvanta_gui::keyring_get(), "K-SECRET-77");
  EXPECT_EQ(read(main_file()), orvanta_gui::render_settings(file_record("ws://new", 42, "quic-tunnel")).value());
  EXPECT_EQ(mode(main_file()), 0600u);

  // An empty key removes the stored one; the next tunnel connect then has none.
  rig.ok("save_settings", save_args("ws://new", "", "quic-tunnel"));
  EXPECT_EQ(orvanta_gui::keyring_get(), std::nullopt);
  EXPECT_EQ(rig.get_settings()["api_key"], "");
  auto r = rig.invoke("connect", R"({"symbol":"abat","depth":10})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "API key is required for quic-tunnel mode");

  // Blanks are a key like any other.
  rig.ok("save_settings", save_args("ws://new", "  ", "quic-tunnel"));
  EXPECT_EQ(orvanta_gui::keyring_get(), "  ");
  EXPECT_EQ(rig.get_settings()["api_key"], "  ");
  EXPECT_EQ(read(main_file()), orvanta_gui::render_settings(file_record("ws://new", 42, "quic-tunnel")).value());
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("K-SECRET-77"), std::string::npos) << e.message;
}

TEST_F(CommandsKeyring, WithNoReadableFileTheDepthIsSavedAsNull) {
  Rig rig;
  rig.ok("save_settings", save_args("ws://a", "k"));
  const std::string text = read(main_file()).value_or("");
  EXPECT_NE(text.find(R"("depth": null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("api_key": null)"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("k")"), std::string::npos) << text;
}

TEST_F(CommandsKeyring, AnUnwritableFolderFailsAfterMemoryAndStoreWereUpdated) {
  orvanta::log::Capture logs;
  Rig rig;
  rig.ok("connect", R"({"symbol":"abat","depth":10})");
  // A file where the configuration folder should be: nothing can be created under it.
  write(root / "not-a-folder", "x");
  setenv("XDG_CONFIG_HOME", (root / "not-a-folder").c_str(), 1);
  rig.app->clear();
  auto r = rig.invoke("save_settings", save_args("ws://b", "K-SECRET-88"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "failed to create " + (root / "not-a-folder" / "orvanta-gui").string() + ": Not a directory");
  EXPECT_EQ(r.error().find("K-SECRET-88"), std::string::npos);
  EXPECT_EQ(rig.get_settings()["remote"], "ws://b");
  EXPECT_EQ(rig.get_settings()["api_key"], "K-SECRET-88");
  EXPECT_EQ(orvanta_gui::keyring_get(), "K-SECRET-88");
  EXPECT_TRUE(rig.app->events("connection-status").empty());  // no reconnect after a failed save
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("K-SECRET-88"), std::string::npos) << e.message;
  rig.ok("disconnect");
}

TEST_F(CommandsKeyring, SaveSettingsReconnectsOnlyWhenConnected) {
  Rig rig;
  rig.ok("save_settings", save_args("ws://127.0.0.1:1/a", ""));
  EXPECT_TRUE(rig.app->events().empty());
  rig.ok("connect", R"({"symbol":"abat","depth":10})");
  rig.app->clear();
  rig.ok("save_settings", save_args("ws://127.0.0.1:1/b", ""));
  auto status = rig.app->payloads("connection-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], R"({"connected":true,"symbol":"ABAT","ibkr_rows":7,"protocol":"ws"})");
  // The reconnect's failure is the command's, after the file was saved.
  auto r = rig.invoke("save_settings", save_args("ws://127.0.0.1:1/b", "", "quic-tunnel"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "API key is required for quic-tunnel mode");
  EXPECT_EQ(SavedSettings::load().protocol, "quic-tunnel");
  EXPECT_EQ(rig.get_state()["connected"], false);
}

// The depth and the connection settings share one file; a save and a depth change that overlap
// must both land.
TEST_F(CommandsKeyring, OverlappingSaveAndDepthChangesLoseNothing) {
  Rig rig;
  for (int i = 0; i < 50; ++i) {
    const std::string remote = "ws://r" + std::to_string(i);
    const std::uint64_t depth = 20 + static_cast<std::uint64_t>(i);
    auto save = rig.start("save_settings", save_args(remote, ""));
    auto set = rig.start("set_depth", json{{"depth", depth}}.dump());
    ASSERT_TRUE(save && set);
    ASSERT_EQ(save->wait_for(20s), std::future_status::ready);
    ASSERT_EQ(set->wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(save->get().has_value());
    ASSERT_TRUE(set->get().has_value());
    const auto saved = SavedSettings::load();
    ASSERT_EQ(saved.remote, remote) << "round " << i;
    ASSERT_EQ(saved.depth, depth) << "round " << i;
  }
  EXPECT_EQ(read(main_file()), orvanta_gui::render_settings(file_record("ws://r49", 69)).value());
  EXPECT_EQ(rig.get_settings()["remote"], "ws://r49");
  EXPECT_EQ(rig.get_state()["depth"], 69);
}

// A key found in the settings file that the store has taken: it leaves the file at the first
// load, and later saves and a restart find it in the store.
TEST_F(CommandsKeyring, AKeyFromTheFileMovesToTheStoreAndStaysThere) {
  write(main_file(), R"({"api_key":"K-FILE-5","remote":"ws://old","depth":12})");
  Rig rig;
  rig.ok("set_depth", R"({"depth":33})");
  EXPECT_EQ(orvanta_gui::keyring_get(), "K-FILE-5");
  SavedSettings expected;
  expected.remote = "ws://old";
  expected.depth = 33;
  EXPECT_EQ(read(main_file()), orvanta_gui::render_settings(expected).value());
  rig.ok("save_settings", save_args("ws://new", "K-FILE-5"));
  EXPECT_EQ(read(main_file()), orvanta_gui::render_settings(file_record("ws://new", 33)).value());
  // The next start.
  EXPECT_EQ(SavedSettings::load(), file_record("ws://new", 33));
  EXPECT_EQ(orvanta_gui::keyring_get(), "K-FILE-5");

  // A key still in the file moves to the store during the dialog's save; the key the user typed,
  // or the user's clearing of it, comes after that move and wins.
  write(main_file(), R"({"api_key":"K-FILE-5","remote":"ws://old","depth":12})");
  rig.ok("save_settings", save_args("ws://new", "K-TYPED-8"));
  EXPECT_EQ(orvanta_gui::keyring_get(), "K-TYPED-8");
  EXPECT_EQ(read(main_file()), orvanta_gui::render_settings(file_record("ws://new", 12)).value());
  write(main_file(), R"({"api_key":"K-FILE-5","remote":"ws://old","depth":12})");
  rig.ok("save_settings", save_args("ws://new", ""));
  EXPECT_EQ(orvanta_gui::keyring_get(), std::nullopt);
  EXPECT_EQ(read(main_file()), orvanta_gui::render_settings(file_record("ws://new", 12)).value());
}

// No Secret Service on the bus: the key found in the settings file cannot move, so it stays in
// the file through the depth's save, the settings dialog's save and the next start.
class CommandsNoService : public Commands {
 protected:
  void SetUp() override {
    ASSERT_TRUE(on_private_bus("none")) << "run through tests/support/with_secret_service.sh none";
    Commands::SetUp();
  }
};

TEST_F(CommandsNoService, AKeyTheStoreRefusedSurvivesEverySave) {
  write(main_file(), R"({"api_key":"K-FILE-6","remote":"ws://old","depth":12})");
  auto in_file = [&] { return orvanta_gui::parse_settings(read(main_file()).value_or("")); };
  auto with_key = [](SavedSettings s) {
    s.api_key = "K-FILE-6";
    return s;
  };
  Rig rig;
  rig.ok("set_depth", R"({"depth":33})");
  SavedSettings expected;
  expected.remote = "ws://old";
  expected.depth = 33;
  EXPECT_EQ(in_file(), with_key(expected));
  // A new key typed into the dialog that the store refuses too is kept in memory only.
  rig.ok("save_settings", save_args("ws://new", "K-TYPED-7"));
  EXPECT_EQ(rig.get_settings()["api_key"], "K-TYPED-7");
  EXPECT_EQ(in_file(), with_key(file_record("ws://new", 33)));
  EXPECT_EQ(read(main_file()).value_or("").find("K-TYPED-7"), std::string::npos);
  EXPECT_EQ(mode(main_file()), 0600u);
  // The next start: no key from the store, the file's key still there to be moved.
  EXPECT_EQ(SavedSettings::load(), file_record("ws://new", 33));
  EXPECT_EQ(orvanta_gui::keyring_get(), std::nullopt);
  EXPECT_EQ(in_file(), with_key(file_record("ws://new", 33)));
}

// A Secret Service that never answers holds a save for its 3 s bound. On a run time of one
// worker, a save that blocked that worker would stop the depth task's ticks for as long.
using CommandsSilent = Commands;

TEST_F(CommandsSilent, ASaveHeldByTheSecretStoreDelaysNoDepthUpdate) {
  ASSERT_TRUE(on_private_bus("silent")) << "run through tests/support/with_secret_service.sh silent";
  rt::Runtime one(1);
  Rig rig;
  rig.ok("connect", R"({"symbol":"abat","depth":10})");
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop) {
      rig.state->depth_changed = true;  // every tick has something to show
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(rig.app->wait_for("depth-update", 20s, 3));
  const auto started = std::chrono::steady_clock::now();
  auto save = rig.invoke("save_settings",
                         json{{"remote", "ws://127.0.0.1:1/x"}, {"apiKey", "k"}, {"protocol", "ws"}, {"quicUrl", "q"},
                              {"tunnelQuicUrl", "t"}, {"tunnelIbkrHost", "h"}}
                             .dump());
  const auto answered = std::chrono::steady_clock::now();
  stop = true;
  changer.join();
  EXPECT_TRUE(save.has_value());
  EXPECT_GE(answered - started, orvanta_gui::kKeyringTimeout - 50ms);  // the store did hold it
  std::vector<std::chrono::steady_clock::time_point> ticks;
  for (const auto& e : rig.app->events("depth-update"))
    if (e.at >= started && e.at <= answered) ticks.push_back(e.at);
  ticks.insert(ticks.begin(), started);
  ticks.push_back(answered);
  auto widest = std::chrono::steady_clock::duration::zero();
  for (std::size_t i = 1; i < ticks.size(); ++i) widest = std::max(widest, ticks[i] - ticks[i - 1]);
  const auto widest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(widest).count();
  std::printf("save held %lld ms; %zu depth-updates meanwhile, widest gap %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered - started).count()),
              ticks.size() - 2, static_cast<long long>(widest_ms));
  // Inline, the gap would be the whole 3 s hold; off the worker it is one 100 ms tick, with
  // room for a loaded machine.
  EXPECT_LT(widest, 1s);
  rig.ok("disconnect");
}

}  // namespace
