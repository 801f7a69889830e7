#include "core/symbol.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "support/turkish_locale.hpp"

namespace orvanta_gui {
namespace {

struct Case {
  std::string given, symbol;
};

// The rule both the `connect` command and the start-up auto-connect apply.
const std::vector<Case> kCases = {
    {"msi", "MSI"},  // never the Turkish dotted capital
    {"  abat  ", "ABAT"},
    {"\tbrk.b\n", "BRK.B"},
    {"nvda\u0085", "NVDA"},  // NEXT LINE is White_Space (g_unichar_isspace says no)
    {"\u0085\u00a0\u3000tsla\u2003\u2028\u205f", "TSLA"},
    {"\u200babc", "\u200bABC"},  // a zero-width space is not White_Space
    {"a b", "A B"},              // inner blanks stay
    {"stra\u00dfe", "STRASSE"},  // full mappings
    {"\u0131i", "II"},           // dotless i maps to I, i to I
    {"i\u0307", "I\u0307"},      // the combining dot stays (no Lithuanian rule)
    {"\u01c6", "\u01c4"},
    {"x\xff", "X\xef\xbf\xbd"},  // what is not UTF-8 becomes U+FFFD, nothing is cut
    {"", ""},
    {" \t\r\n\u00a0\u2028\u2029\u0085\u1680\u3000", ""},
};

void check_both_paths(const char* where) {
  for (const auto& c : kCases) {
    EXPECT_EQ(clean_symbol(c.given), c.symbol) << where << ": " << c.given;
    const auto at_start = auto_connect_symbol(c.given);
    if (c.symbol.empty()) {
      EXPECT_EQ(at_start, std::nullopt) << where << ": a blank symbol starts no connect: " << c.given;
    } else {
      EXPECT_EQ(at_start, c.symbol) << where << ": start-up as by connect: " << c.given;
    }
  }
}

TEST(SymbolRule, SameForConnectAndStartUp) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  check_both_paths("C.UTF-8");
  std::setlocale(LC_ALL, "C");
}

TEST(SymbolRule, SameUnderATurkishLocale) {
  test_support::TurkishLocale tr;
  if (!tr.unavailable().empty()) GTEST_SKIP() << "no Turkish locale here: " << tr.unavailable();
  check_both_paths("tr_TR.UTF-8");
}

}  // namespace
}  // namespace orvanta_gui
