#include "orvanta/rt/rearmable_deadline.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"

namespace rt = orvanta::rt;
using namespace std::chrono_literals;

namespace {

TEST(RearmableDeadline, NeverReadyBeforeItIsSetAndReadyAtOnceForAPastPoint) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    rt::RearmableDeadline d;
    EXPECT_FALSE(d.is_set());
    EXPECT_FALSE(d.poll());
    // Unset, it arms no timer: the other source wins.
    auto r = co_await rt::select(d, rt::after(20ms));
    EXPECT_EQ(r.index(), 1u);

    const auto past = rt::Clock::now() - 1s;
    d.set(past);
    EXPECT_TRUE(d.is_set());
    EXPECT_EQ(d.poll(), std::optional(past));
  }());
}

TEST(RearmableDeadline, MovedLaterWhileAWaitIsPendingItAnswersOnlyAtTheLaterPoint) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    rt::RearmableDeadline d;
    d.set(rt::Clock::now() + 300ms);
    // The other source wins and leaves the deadline's timer wait pending, for the first point,
    // which then fires while the next select waits for the later one.
    auto first = co_await rt::select(rt::after(1ms), d);
    EXPECT_EQ(first.index(), 0u);

    const auto later = rt::Clock::now() + 600ms;
    d.set(later);
    auto r = co_await rt::select(d);
    EXPECT_EQ(std::get<0>(r), later);
    EXPECT_GE(rt::Clock::now(), later) << "the early wait's wake-up was taken for the deadline";

    // Once passed it stays ready, and a next point is waited for afresh.
    EXPECT_TRUE(d.poll());
    const auto next = rt::Clock::now() + 20ms;
    d.set(next);
    auto again = co_await rt::select(d);
    EXPECT_EQ(std::get<0>(again), next);
    EXPECT_GE(rt::Clock::now(), next);
  }());
}

}  // namespace
