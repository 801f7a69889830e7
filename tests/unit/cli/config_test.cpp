/*
 * Tests the command-line parser behind orvanta::Args. It checks the defaults, then a table of
 * accepted command lines, each compared with a default Args altered by a lambda. It then checks
 * that rejected lines come back as Invalid errors with non-empty text, and that the version and
 * help switches come back through the error path with kinds of their own. The argc/argv overload
 * is tested last.
 */
#include "orvanta/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvanta/build_info.hpp"

namespace {

using orvanta::Args;
using Kind = orvanta::CommandLineError::Kind;

// The remote, QUIC and tunnel URLs are built from relay_host(), so the expected values are
// assembled from it too. Optional fields start out empty.
TEST(ArgsTest, DefaultsMatchTheTable) {
  const Args a = Args::defaults();
  const std::string host(orvanta::relay_host());
  EXPECT_FALSE(a.symbol);
  EXPECT_FALSE(a.host);
  EXPECT_FALSE(a.port);
  EXPECT_EQ(a.client_id, 1100);
  EXPECT_EQ(a.ibkr_rows, 10);
  EXPECT_EQ(a.depth, 10u);
  EXPECT_FALSE(a.luld_enabled);
  EXPECT_FALSE(a.chart);
  EXPECT_EQ(a.remote, "wss://" + host + "/api/ws/l2");
  EXPECT_FALSE(a.api_key);
  EXPECT_FALSE(a.direct);
  EXPECT_EQ(a.quic_url, "quic://" + host + ":4433");
  EXPECT_EQ(a.protocol, "quic");
  EXPECT_EQ(a.tunnel_quic_url, "quic://" + host + ":4433");
  EXPECT_FALSE(a.tunnel_ibkr_host);
  EXPECT_EQ(a.log_level, "info");
  EXPECT_EQ(a.log_file, "/tmp/orvanta-tui.log");
}

// One accepted case: the arguments as given and the whole Args they must parse to.
struct Accepted {
  std::vector<std::string> args;
  Args expected;
};

// Starts from a default-constructed Args and applies the lambda, so each case names only the
// fields it changes. The empty command line expects Args{} itself.
Args with(auto change) {
  Args a;
  change(a);
  return a;
}

// The cases hit type bounds: depth up to UINT64_MAX, port 0 to 65535, and client-id and ibkr-rows
// at the int32 limits. Strings are kept verbatim, blanks and all. A repeated option keeps its last
// value ("--depth 3 --depth 4" gives 4), and after "--" a dashed word becomes the symbol.
TEST(ArgsTest, AcceptedCommandLines) {
  const std::vector<Accepted> cases = {
      {{}, Args{}},
      {{"ABAT", "--depth", "25", "--luld-enabled"}, with([](Args& a) {
         a.symbol = "ABAT";
         a.depth = 25;
         a.luld_enabled = true;
       })},
      {{"--depth=5"}, with([](Args& a) { a.depth = 5; })},
      {{"--depth", "0"}, with([](Args& a) { a.depth = 0; })},
      {{"--depth", "18446744073709551615"}, with([](Args& a) { a.depth = UINT64_MAX; })},
      {{"--port", "65535", "--host", "127.0.0.1"}, with([](Args& a) {
         a.port = 65535;
         a.host = "127.0.0.1";
       })},
      {{"--port=0"}, with([](Args& a) { a.port = 0; })},
      {{"--client-id", "-2147483648", "--ibkr-rows", "2147483647"}, with([](Args& a) {
         a.client_id = INT32_MIN;
         a.ibkr_rows = INT32_MAX;
       })},
      // Decimal only: a leading zero is not octal.
      {{"--client-id", "010"}, with([](Args& a) { a.client_id = 10; })},
      {{" abat ", "--api-key", "k 1", "--remote", "not a url", "--protocol", "ws"}, with([](Args& a) {
         a.symbol = " abat ";
         a.api_key = "k 1";
         a.remote = "not a url";
         a.protocol = "ws";
       })},
      {{"--chart", "--direct", "--quic-url=quic://q:1", "--tunnel-quic-url", "quic://t:2",
        "--tunnel-ibkr-host", "gw:4001", "--log-level", "debug", "--log-file", "/tmp/x.log"},
       with([](Args& a) {
         a.chart = true;
         a.direct = true;
         a.quic_url = "quic://q:1";
         a.tunnel_quic_url = "quic://t:2";
         a.tunnel_ibkr_host = "gw:4001";
         a.log_level = "debug";
         a.log_file = "/tmp/x.log";
       })},
      {{"--api-key", ""}, with([](Args& a) { a.api_key = ""; })},
      {{"--", "--chart=x"}, with([](Args& a) { a.symbol = "--chart=x"; })},
      {{"--depth", "3", "--depth", "4"}, with([](Args& a) { a.depth = 4; })},
  };
  for (const auto& c : cases) {
    std::string line;
    // For example {"--depth","5"} renders as "[--depth][5]", so empty and blank arguments stay
    // visible in a failure message.
    for (const auto& s : c.args) line += "[" + s + "]";
    auto r = Args::from_command_line(c.args);
    // ASSERT ends the iteration before *r is read from a failed result.
    ASSERT_TRUE(r) << line << ": " << r.error().text;
    EXPECT_EQ(*r, c.expected) << line;
  }
}

// Each case is one step past what is accepted: a value one past its type's range (70000, 2^64,
// 2147483648), hex or trailing text, a missing or empty value, a short option other than -h or -V,
// a second positional symbol, or a value given to a flag.
TEST(ArgsTest, RejectedCommandLinesAreInvalid) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "70000"},
      {"--port", "-1"},
      {"--depth", "-1"},
      {"--depth", "18446744073709551616"},
      {"--depth", "0x10"},
      {"--depth", "5x"},
      {"--depth", ""},
      {"--depth"},
      {"--client-id", "2147483648"},
      {"--ibkr-rows", "-2147483649"},
      {"-d", "5"},
      {"--unknown"},
      {"ABAT", "MSFT"},
      {"--chart=true"},
      {"--luld-enabled=false"},
      {"--direct="},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& s : args) line += "[" + s + "]";
    auto r = Args::from_command_line(args);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().kind, Kind::Invalid) << line;
    EXPECT_FALSE(r.error().text.empty()) << line;
  }
}

// The version request comes back as an error of kind VersionRequested. Its text is "orvanta "
// followed by build_stamp().
TEST(ArgsTest, VersionSwitches) {
  for (const char* sw : {"--version", "-V"}) {
    auto r = Args::from_command_line(std::vector<std::string>{sw});
    ASSERT_FALSE(r) << sw;
    EXPECT_EQ(r.error().kind, Kind::VersionRequested);
    EXPECT_EQ(r.error().text, "orvanta " + std::string(orvanta::build_stamp()));
  }
}

TEST(ArgsTest, HelpListsEveryOption) {
  for (const char* sw : {"--help", "-h"}) {
    auto r = Args::from_command_line(std::vector<std::string>{sw});
    ASSERT_FALSE(r) << sw;
    EXPECT_EQ(r.error().kind, Kind::HelpRequested);
  }
  // Parses again to get the help text to search, since each result in the loop is scoped to its
  // iteration.
  auto r = Args::from_command_line(std::vector<std::string>{"--help"});
  const std::string& help = r.error().text;
  const std::string host(orvanta::relay_host());
  // Each needle only has to appear somewhere in the help; neither order nor layout is checked.
  for (const std::string& needle : {
           std::string("Level II market depth viewer"),
           std::string("orvanta"),
           std::string("SYMBOL"),
           std::string("Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted"),
           std::string("--host HOST"),
           std::string("--port PORT"),
           std::string("--client-id CLIENT_ID"),
           std::string("1100"),
           std::string("--ibkr-rows IBKR_ROWS"),
           std::string("--depth DEPTH"),
           std::string("Initial display depth (runtime-adjustable with +/- keys)"),
           std::string("--luld-enabled"),
           std::string("--chart"),
           std::string("--remote REMOTE"),
           std::string("wss://" + host + "/api/ws/l2"),
           std::string("--api-key API_KEY"),
           std::string("Can also embed in the URL as ?api_key=<key>"),
           std::string("--direct"),
           std::string("--quic-url QUIC_URL"),
           std::string("quic://" + host + ":4433"),
           std::string("--protocol PROTOCOL"),
           std::string("Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)"),
           std::string("--tunnel-quic-url TUNNEL_QUIC_URL"),
           std::string("--tunnel-ibkr-host TUNNEL_IBKR_HOST"),
           std::string("--log-level LOG_LEVEL"),
           std::string("--log-file LOG_FILE"),
           std::string("/tmp/orvanta-tui.log"),
           std::string("Print help"),
           std::string("Print version"),
       }) {
    EXPECT_NE(help.find(needle), std::string::npos) << needle << "\n" << help;
  }
}

TEST(ArgsTest, ArgvOverloadSkipsTheProgramName) {
  const char* argv[] = {"/usr/bin/orvanta-gui", "MSFT", "--ibkr-rows", "20"};
  // argc is 4 because it counts the program path, which must not become the symbol; only "MSFT"
  // does.
  auto r = Args::from_command_line(4, argv);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->symbol, "MSFT");
  EXPECT_EQ(r->ibkr_rows, 20);
}

}  // namespace
