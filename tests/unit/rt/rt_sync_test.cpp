#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <string>
#include <vector>

#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/mutex.hpp"
#include "orvanta/rt/op.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"
#include "orvanta/rt/watch.hpp"

namespace rt = orvanta::rt;
using namespace std::chrono_literals;

namespace {

TEST(Watch, CloneTakenAfterAChangeStillSeesIt) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::watch(false);
    tx.send(true);
    auto late = rx.clone();
    EXPECT_TRUE(late.has_changed());
    EXPECT_TRUE(co_await late.changed());
    EXPECT_TRUE(late.borrow());
    EXPECT_FALSE(late.has_changed());
    // The original has not looked yet, so it sees the change too.
    EXPECT_TRUE(co_await rx.changed());
  }());
}

TEST(Watch, ReportsClosedOnceTheSenderIsGoneAndNothingIsUnseen) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::watch(0);
    tx.send(5);
    tx.reset();
    EXPECT_TRUE(co_await rx.changed()) << "the last change is still reported";
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_TRUE(rx.sender_gone());
  }());
}

TEST(Watch, WaiterWakesOnChange) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::watch(std::string("a"));
    std::atomic<bool> seen{false};
    auto t = rt::spawn([](rt::WatchReceiver<std::string> rx, std::atomic<bool>& seen) -> rt::Awaitable<void> {
      const bool changed = co_await rx.changed();
      if (changed && rx.borrow() == "b") seen = true;
    }(rx.clone(), seen));
    co_await rt::sleep(20ms);
    EXPECT_FALSE(seen.load());
    tx.send("b");
    co_await t.join();
    EXPECT_TRUE(seen.load());
  }());
}

TEST(Select, FirstReadySourceWinsAndTheOthersAreLeftUntouched) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto [tx, rx] = rt::channel<int>(4);
    rt::Interval tick(100ms);
    EXPECT_TRUE(co_await tx.send(1));
    stop_tx.send(true);

    // All three are ready: the watch is first.
    auto r = co_await rt::select(stop_rx.changed_source(), rx, tick);
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(rx.size(), 1u) << "the queued item stays queued";

    // Now the channel comes first, before the due tick.
    r = co_await rt::select(stop_rx.changed_source(), rx, tick);
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) {
      EXPECT_EQ(std::get<1>(r), 1);
    }

    r = co_await rt::select(stop_rx.changed_source(), rx, tick);
    EXPECT_EQ(r.index(), 2u);

    // Nothing ready: waits for whichever comes first.
    auto t0 = rt::Clock::now();
    r = co_await rt::select(stop_rx.changed_source(), rx, rt::after(30ms));
    EXPECT_EQ(r.index(), 2u);
    EXPECT_GE(rt::Clock::now() - t0, 30ms);
  }());
}

// ready() is select's first look: the same order, nothing taken from the sources it passes
// over, nullopt instead of a wait.
TEST(Select, ReadyLooksInSelectsOrderAndNeverWaits) {
  rt::Runtime runtime(1);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto [tx, rx] = rt::channel<int>(4);
    auto stop = stop_rx.changed_source();
    EXPECT_FALSE(rt::ready(stop, rx).has_value());
    EXPECT_TRUE(co_await tx.send(1));
    stop_tx.send(true);
    auto r = rt::ready(stop, rx);
    EXPECT_TRUE(r && r->index() == 0) << "the stop comes first";
    EXPECT_EQ(rx.size(), 1u) << "the queued item stays queued";
    r = rt::ready(stop, rx);
    EXPECT_TRUE(r && r->index() == 1 && std::get<1>(*r) == 1) << "then the item";
    EXPECT_FALSE(rt::ready(stop, rx).has_value()) << "the change was seen once, the item taken once";
  }());
}

// Completions deferred to a Step run when it closes, in order, those they defer in the same
// drain; with no Step open, defer refuses and the caller must post.
TEST(Step, RunsDeferredCompletionsWhenItClosesInOrder) {
  struct Recorder : rt::detail::Step::Node {
    std::vector<int>* log = nullptr;
    int id = 0;
    Recorder* then = nullptr;  // deferred by this one when it runs
  };
  std::vector<int> log;
  Recorder third, second, first;
  for (auto* r : {&first, &second, &third}) {
    r->log = &log;
    r->run = [](rt::detail::Step::Node* n) {
      auto* r = static_cast<Recorder*>(n);
      r->log->push_back(r->id);
      if (r->then != nullptr) {
        EXPECT_TRUE(rt::detail::Step::defer(*r->then));
      }
    };
  }
  first.id = 1;
  second.id = 2;
  third.id = 3;
  first.then = &third;

  EXPECT_FALSE(rt::detail::Step::defer(first)) << "no Step is open";
  {
    rt::detail::Step outer;
    {
      rt::detail::Step inner;
      EXPECT_TRUE(rt::detail::Step::defer(first));
      EXPECT_TRUE(rt::detail::Step::defer(second));
      EXPECT_TRUE(log.empty()) << "nothing runs inside the call that deferred it";
    }
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3})) << "the innermost Step drains its own, and what they defer";
  }
  EXPECT_FALSE(rt::detail::Step::defer(first)) << "closed again";
}

TEST(Select, ClosedChannelAndGoneSenderAreReadyStates) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto [tx, rx] = rt::channel<int>(1);
    tx.reset();
    auto r = co_await rt::select(stop_rx.changed_source(), rx);
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) {
      EXPECT_EQ(std::get<1>(r), std::nullopt);
    }
    stop_tx.reset();
    r = co_await rt::select(stop_rx.changed_source(), rx);
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) {
      EXPECT_FALSE(std::get<0>(r));
    }
  }());
}

using ReadResult = std::tuple<boost::system::error_code, std::size_t>;

// Two ends of a loopback TCP connection: (client, server).
rt::Awaitable<std::pair<rt::tcp::socket, rt::tcp::socket>> connected_pair() {
  auto ex = co_await rt::asio::this_coro::executor;
  rt::tcp::acceptor acceptor(ex, {rt::asio::ip::address_v4::loopback(), 0});
  rt::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), rt::use_awaitable);
  auto server = co_await acceptor.async_accept(rt::use_awaitable);
  co_return std::pair{std::move(client), std::move(server)};
}

TEST(Select, SocketOperationAsASource) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [client, server] = co_await connected_pair();

    auto [stop_tx, stop_rx] = rt::watch(false);
    char buf[16];
    rt::Op<ReadResult> read([&](auto handler) { client.async_read_some(rt::asio::buffer(buf), std::move(handler)); });
    stop_tx.send(true);
    auto r = co_await rt::select(stop_rx.changed_source(), read);
    EXPECT_EQ(r.index(), 0u);

    co_await rt::asio::async_write(server, rt::asio::buffer("hello", 5), rt::use_awaitable);
    r = co_await rt::select(stop_rx.changed_source(), read);
    EXPECT_EQ(r.index(), 1u);
    if (r.index() != 1) co_return;
    auto [ec, n] = std::get<1>(r);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf, n), "hello");
  }());
}

TEST(Select, DroppingAPendingOperationCancelsItSafely) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [client, server] = co_await connected_pair();
    char buf[16];
    {
      rt::Op<ReadResult> read([&](auto handler) { client.async_read_some(rt::asio::buffer(buf), std::move(handler)); });
      auto r = co_await rt::select(rt::after(10ms), read);
      EXPECT_EQ(r.index(), 0u);
    }  // dropped while the read is pending: the read ends as cancelled, touching nothing freed
    co_await rt::sleep(20ms);
    // The socket is still usable afterwards.
    co_await rt::asio::async_write(server, rt::asio::buffer("x", 1), rt::use_awaitable);
    const auto n = co_await client.async_read_some(rt::asio::buffer(buf), rt::use_awaitable);
    EXPECT_EQ(n, 1u);
  }());
}

// A frame Beast already holds completes inside the look when the Op knows the task's strand
// (Beast 1.81 would post it, a scheduler round per frame); `again` reads the next one with the
// same Op. Both ends are Beast streams on one loopback connection.
TEST(Op, AFrameAlreadyBufferedIsThereAtTheFirstLookAfterAgain) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    namespace websocket = boost::beast::websocket;
    auto [client_socket, server_socket] = co_await connected_pair();
    websocket::stream<rt::tcp::socket> client(std::move(client_socket));
    auto server = std::make_shared<websocket::stream<rt::tcp::socket>>(std::move(server_socket));
    // The server side as a task of its own: accept, then, once the client's handshake is over
    // (else the frames may come in with its HTTP reply), three frames in one go.
    auto [go_tx, go_rx] = rt::watch(false);
    auto served = rt::spawn([](std::shared_ptr<websocket::stream<rt::tcp::socket>> ws,
                               rt::WatchReceiver<bool> go) -> rt::Awaitable<void> {
      co_await ws->async_accept(rt::use_awaitable);
      (void)co_await go.changed();
      ws->binary(true);
      for (const std::string text : {"one", "two", "three"})
        co_await ws->async_write(rt::asio::buffer(text), rt::use_awaitable);
      boost::beast::flat_buffer sink;
      auto [ec, n] = co_await ws->async_read(sink, rt::asio::as_tuple(rt::use_awaitable));
      (void)ec;
      (void)n;
    }(server, go_rx.clone()));
    co_await client.async_handshake("127.0.0.1", "/", rt::use_awaitable);
    go_tx.send(true);

    // All three frames (2-byte headers, 3 + 3 + 5 bytes) wait in the socket before the first
    // read, so that read takes them into Beast's buffer in one go.
    const auto give_up = rt::Clock::now() + 10s;
    while (client.next_layer().available() < 17 && rt::Clock::now() < give_up) co_await rt::sleep(5ms);
    EXPECT_EQ(client.next_layer().available(), 17u);

    boost::beast::flat_buffer buffer;
    rt::Op<ReadResult> read(client.get_executor(), [&](auto h) { client.async_read(buffer, std::move(h)); });
    std::vector<std::string> got;
    auto take = [&](const ReadResult& r) {
      EXPECT_FALSE(std::get<0>(r));
      got.push_back(boost::beast::buffers_to_string(buffer.cdata()));
      buffer.consume(buffer.size());
    };
    take(co_await rt::next(read));
    read.again();
    auto second = read.poll();
    EXPECT_TRUE(second.has_value()) << "a buffered frame must not wait for a scheduler round";
    if (!second) second = co_await rt::next(read);
    take(*second);
    read.again();
    take(co_await rt::next(read));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));

    // A started Op left unfinished is cancelled when it goes; closing ends the server's read.
    read.again();
    EXPECT_FALSE(read.poll().has_value());
    co_await client.async_close(websocket::close_code::normal, rt::use_awaitable);
    co_await served.join();
  }());
}

TEST(Interval, FirstTickAtOnceThenOnTheGridAndMissedTicksSkipped) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    const auto start = rt::Clock::now();
    rt::Interval tick(50ms, start);
    EXPECT_EQ(co_await tick.tick(), start);
    EXPECT_EQ(co_await tick.tick(), start + 50ms);
    // Fall behind by more than three periods: the tick that was due is taken once, and the
    // next one is the first grid point after now, not a burst of the missed ones.
    const auto due = tick.next_due();
    std::this_thread::sleep_for(170ms);
    const auto before = rt::Clock::now();
    EXPECT_EQ(co_await tick.tick(), due);
    const auto next = tick.next_due();
    EXPECT_GT(next, before);
    EXPECT_GE(next - due, 150ms) << "the missed grid points are skipped";
    EXPECT_EQ((next - start) % 50ms, rt::Clock::duration::zero()) << "stays on the grid";
    EXPECT_EQ(co_await tick.tick(), next);
  }());
}

// The depth task's shape: other items wake the select again and again before a tick is due.
// The one timer wait kept for that tick must wake the select that waits last, not an earlier
// one whose waker is gone.
TEST(Interval, ATickStillWakesTheLastSelectAfterManyOtherWakeUps) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [tx, rx] = rt::channel<int>(8);
    rt::Interval tick(300ms);
    (void)co_await tick.tick();  // the first is due at once
    auto producer = rt::spawn([](rt::Sender<int> tx) -> rt::Awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        co_await rt::sleep(10ms);
        (void)co_await tx.send(i);
      }
    }(tx));  // `tx` itself stays, so the channel never reads closed
    // First in the list: once it has passed, a tick seen only on its wake-up does not count.
    auto bound = rt::after(10s);
    int items = 0;
    int ticks = 0;
    while (items < 5 || ticks == 0) {
      auto r = co_await rt::select(bound, rx, tick);
      if (r.index() == 0) {
        ADD_FAILURE() << "no tick woke the select (" << items << " items, " << ticks << " ticks)";
        break;
      }
      if (r.index() == 1) ++items;
      if (r.index() == 2) ++ticks;
    }
    co_await producer.join();
  }());
}

TEST(Mutex, HoldsItsValueAndHandsTheLockOnInArrivalOrder) {
  rt::Runtime runtime(4);
  rt::block_on([]() -> rt::Awaitable<void> {
    rt::Mutex<std::vector<int>> m;
    auto first = co_await m.lock();
    std::vector<rt::TaskHandle> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.push_back(rt::spawn([](rt::Mutex<std::vector<int>>& m, int i) -> rt::Awaitable<void> {
        auto g = co_await m.lock();
        g->push_back(i);
      }(m, i)));
      co_await rt::sleep(10ms);  // let each one queue before the next
    }
    first.release();
    for (auto& w : waiters) co_await w.join();
    auto g = co_await m.lock();
    EXPECT_EQ(*g, (std::vector<int>{0, 1, 2, 3, 4}));
  }());
}

TEST(Mutex, AbortedWaiterLeavesTheQueue) {
  rt::Runtime runtime(2);
  rt::block_on([]() -> rt::Awaitable<void> {
    rt::Mutex<int> m(0);
    auto held = co_await m.lock();
    auto waiter = rt::spawn([](rt::Mutex<int>& m) -> rt::Awaitable<void> {
      auto g = co_await m.lock();
      *g = 99;
    }(m));
    co_await rt::sleep(20ms);
    waiter.abort();
    co_await waiter.join();
    held.release();
    auto again = m.try_lock();
    EXPECT_TRUE(again.has_value()) << "the aborted waiter must not keep the lock";
    if (again) {
      EXPECT_EQ(**again, 0);
    }
  }());
}

TEST(Mutex, ManyTasksIncrementWithoutLoss) {
  rt::Runtime runtime(4);
  rt::block_on([]() -> rt::Awaitable<void> {
    rt::Mutex<long> m(0);
    std::vector<rt::TaskHandle> tasks;
    for (int t = 0; t < 8; ++t)
      tasks.push_back(rt::spawn([](rt::Mutex<long>& m) -> rt::Awaitable<void> {
        for (int i = 0; i < 2000; ++i) {
          auto g = co_await m.lock();
          ++*g;
        }
      }(m)));
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(*co_await m.lock(), 16000);
  }());
}

}  // namespace
