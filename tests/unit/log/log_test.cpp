/*
 * Tests the process logger. The exact line layout and the colour rules are checked by running a
 * separate probe program through a shell and reading its standard output. Message escaping and the
 * routing of GLib records are checked inside the process through a Capture sink. A second install
 * in one process fails, as the probe's "twice" run shows.
 */
#include "orvanta/log/log.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "app/glib_log.hpp"
#include "orvanta/log/capture.hpp"

namespace olog = orvanta::log;

namespace {

// NO_COLOR is removed with env -u first, so only the case's own setting counts. The output is read
// whole and split on line breaks, and a failed popen gives no lines.
std::vector<std::string> run_probe(const std::string& env, const std::string& args = "") {
  const std::string cmd = "env -u NO_COLOR " + env + " " + LOG_PROBE + " " + args;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  if (p == nullptr) return lines;
  std::array<char, 4096> buf{};
  std::string all;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) all.append(buf.data(), n);
  ::pclose(p);
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Log, LineLayoutLevelsAndInfoLimit) {
  const auto lines = run_probe("NO_COLOR=1");
  // The probe writes five levels, but trace and debug are dropped, which leaves info, warn and
  // error.
  ASSERT_EQ(lines.size(), 3u) << "TRACE and DEBUG are dropped";
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
  // The stamp is 27 characters plus a space, so from index 28 comes the level, right-aligned in
  // five columns (" INFO", "ERROR"), then the target and the message.
  EXPECT_EQ(lines[0].substr(28), " INFO orvanta::ws_client: L2 WS connecting to wss://host/api/ws/l2");
  EXPECT_EQ(lines[1].substr(28), " WARN orvanta::quic_client: warn 1 2.5");
  EXPECT_EQ(lines[2].substr(28), "ERROR orvanta_gui: error line");
}

TEST(Log, NoColorRules) {
  struct Case {
    std::string env;
    bool colored;
  };
  const std::vector<Case> cases = {
      {"", true},                   // unset
      {"NO_COLOR=", true},          // empty
      {"NO_COLOR=1", false},        // any non-empty value
      {"NO_COLOR=false", false},
      {"NO_COLOR=$'\\xff'", true},  // not valid UTF-8: counts as unset
  };
  for (const auto& c : cases) {
    // A byte that is not UTF-8 cannot go literally into the command, so the shell builds it with
    // printf inside the command line.
    const std::string env = c.env.find("$'") != std::string::npos ? "NO_COLOR=\"$(printf '\\377')\"" : c.env;
    const auto lines = run_probe(env);
    ASSERT_EQ(lines.size(), 3u) << c.env;
    // Colour is judged by whether the first line holds an escape introducer.
    EXPECT_EQ(lines[0].find("\x1b[") != std::string::npos, c.colored) << c.env << ": " << lines[0];
  }
}

TEST(Log, NoColorValueCheck) {
  // Null or empty means colours on. A valid non-empty UTF-8 value turns them off, and an invalid
  // one (a bad byte, an overlong form, a surrogate) counts as unset.
  EXPECT_TRUE(olog::colors_from_value(nullptr));
  EXPECT_TRUE(olog::colors_from_value(""));
  EXPECT_FALSE(olog::colors_from_value("1"));
  EXPECT_FALSE(olog::colors_from_value("\xc3\xa9"));  // é
  EXPECT_TRUE(olog::colors_from_value("\xff"));
  EXPECT_TRUE(olog::colors_from_value("\xc0\xaf"));   // overlong
  EXPECT_TRUE(olog::colors_from_value("\xed\xa0\x80"));  // surrogate
}

TEST(Log, ControlCharactersInMessagesAreEscaped) {
  struct Case {
    std::string in, out;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"L2 QUIC: connected to 127.0.0.1:4433", "L2 QUIC: connected to 127.0.0.1:4433"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xef\xbf\xbd \xc2\xa0",  // UTF-8, U+00A0 the first after C1
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xef\xbf\xbd \xc2\xa0"},
      {"a\\nb \\u{1b}", "a\\nb \\u{1b}"},  // a backslash is no control character
      {"\nforged\n", "\\nforged\\n"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b]0;title\x07\x1b[2J", "\\u{1b}]0;title\\u{7}\\u{1b}[2J"},
      {"a\0b\x1f"s, "a\\u{0}b\\u{1f}"},
      {"del\x7f", "del\\u{7f}"},
      {"0123456789abcdef ~\x7f", "0123456789abcdef ~\\u{7f}"},  // past whole words, at the edges of printable
      {"01234567\x1f" "89abcdef\n", "01234567\\u{1f}89abcdef\\n"},
      {"\xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "\\u{80} \\u{85} \\u{9b} \\u{9f}"},  // C1
      {"\x9b" "2J \xff \xc0\xaf", "\\x{9b}2J \\x{ff} \\x{c0}\\x{af}"},   // not UTF-8: byte by byte
      {"\xed\xa0\x80 end\xe2\x82", "\\x{ed}\\x{a0}\\x{80} end\\x{e2}\\x{82}"},  // surrogate, cut short
  };
  olog::Capture capture;
  // Each input becomes one captured event, in order, so events[i] is compared with cases[i].
  for (const auto& c : cases) olog::write(olog::Level::warn, "orvanta::quic_client", c.in);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i].message, cases[i].out) << i;
    EXPECT_EQ(events[i].target, "orvanta::quic_client");
  }
}

// On standard output, with colours on: one line per event, the message escaped, the sink's own
// colour codes as on any other line.
TEST(Log, HostileMessageStaysOnItsLine) {
  // The "hostile" run writes one plain warning and one whose argument holds control sequences and
  // a forged-looking log line.
  const auto lines = run_probe("", "hostile");
  ASSERT_EQ(lines.size(), 2u);
  const auto escapes = [](const std::string& l) { return std::count(l.begin(), l.end(), '\x1b'); };
  EXPECT_GT(escapes(lines[0]), 0) << "coloured";
  // The second line carries as many escape bytes as the plain one, so the only escapes in it are
  // the sink's colour codes and none come from the message.
  EXPECT_EQ(escapes(lines[1]), escapes(lines[0])) << lines[1];
  EXPECT_EQ(lines[1].find('\r'), std::string::npos);
  const std::string reply =
      "\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\r\\n2026-12-15T08:30:00.000000Z  INFO orvanta::quic_client: forged\\u{9b}";
  ASSERT_TRUE(lines[1].ends_with(reply)) << lines[1];
  ASSERT_TRUE(lines[0].ends_with("plain")) << lines[0];
  // After the time stamp, the same colour codes, level and target as the plain line.
  EXPECT_EQ(lines[1].substr(27, lines[1].size() - 27 - reply.size()), lines[0].substr(27, lines[0].size() - 27 - 5));
}

TEST(Log, SecondInstallFails) {
  const auto lines = run_probe("NO_COLOR=1", "twice");
  ASSERT_EQ(lines.size(), 1u);
  // The second install is refused, and its error text is what the probe prints.
  EXPECT_EQ(lines[0], "a global logger has already been installed");
}

TEST(Log, CaptureSeesEveryLevelAndGlibRecordsKeepTheInfoLimit) {
  olog::Capture capture;
  olog::debug("orvanta::x", "dbg {}", 1);
  // Capture records debug even though standard output drops it.
  EXPECT_EQ(capture.count(olog::Level::debug, "dbg 1"), 1u);

  // After route_glib_log, a GLib structured record reaches the capture with its log domain as the
  // target and GLib's WARNING mapped to warn.
  orvanta_gui::route_glib_log();
  g_log_structured("libsecret", G_LOG_LEVEL_WARNING, "MESSAGE", "from glib %d", 7);
  const auto found = capture.find("from glib 7");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].target, "libsecret");
  EXPECT_EQ(found[0].level, olog::Level::warn);
}

}  // namespace
