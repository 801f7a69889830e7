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
  ASSERT_EQ(lines.size(), 3u) << "TRACE and DEBUG are dropped";
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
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
    const std::string env = c.env.find("$'") != std::string::npos ? "NO_COLOR=\"$(printf '\\377')\"" : c.env;
    const auto lines = run_probe(env);
    ASSERT_EQ(lines.size(), 3u) << c.env;
    EXPECT_EQ(lines[0].find("\x1b[") != std::string::npos, c.colored) << c.env << ": " << lines[0];
  }
}

TEST(Log, NoColorValueCheck) {
  EXPECT_TRUE(olog::colors_from_value(nullptr));
  EXPECT_TRUE(olog::colors_from_value(""));
  EXPECT_FALSE(olog::colors_from_value("1"));
  EXPECT_FALSE(olog::colors_from_value("\xc3\xa9"));  // é
  EXPECT_TRUE(olog::colors_from_value("\xff"));
  EXPECT_TRUE(olog::colors_from_value("\xc0\xaf"));   // overlong
  EXPECT_TRUE(olog::colors_from_value("\xed\xa0\x80"));  // surrogate
}

TEST(Log, SecondInstallFails) {
  const auto lines = run_probe("NO_COLOR=1", "twice");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "a global logger has already been installed");
}

TEST(Log, CaptureSeesEveryLevelAndGlibRecordsKeepTheInfoLimit) {
  olog::Capture capture;
  olog::debug("orvanta::x", "dbg {}", 1);
  EXPECT_EQ(capture.count(olog::Level::debug, "dbg 1"), 1u);

  orvanta_gui::route_glib_log();
  g_log_structured("libsecret", G_LOG_LEVEL_WARNING, "MESSAGE", "from glib %d", 7);
  const auto found = capture.find("from glib 7");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].target, "libsecret");
  EXPECT_EQ(found[0].level, olog::Level::warn);
}

}  // namespace
