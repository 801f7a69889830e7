/*
 * Checks that update serializes load-change-save sequences across threads. Four threads each run
 * 40 updates, each adding one to depth, so depth must end at exactly 160; any lost update would
 * leave it lower.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "support/settings_fixture.hpp"

namespace {

using orvanta_gui::SavedSettings;

using SettingsLock = test_support::TempHome;

// Overlapping load-change-save sequences from several threads lose no change.
TEST_F(SettingsLock, UpdatesAreSerialized) {
  constexpr int kThreads = 4, kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = SavedSettings::update([&](SavedSettings& s) {
          // An absent depth counts as 0, so the first update stores 1.
          s.depth = s.depth.value_or(0) + 1;
          s.remote = "wss://writer-" + std::to_string(t);
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(SavedSettings::load().depth, std::optional<std::uint64_t>(kThreads * kRounds));
}

}  // namespace
