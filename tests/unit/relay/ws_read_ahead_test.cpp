// The read-ahead layer under Beast's WebSocket client stream, against a Beast server on a real
// loopback connection: every byte arrives in order across its 64 KB refills and Beast's own
// 1,536-byte frame buffer, frames it holds complete at the first look, and a close that meets a
// pending read ends both.

#include "orvanta/relay/ws_read_ahead.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "orvanta/rt/op.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/time.hpp"
#include "orvanta/rt/watch.hpp"

namespace {

namespace rt = orvanta::rt;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using ReadResult = std::tuple<boost::system::error_code, std::size_t>;
using Client = websocket::stream<orvanta::ws_client::ReadAhead<beast::tcp_stream>>;
using Server = websocket::stream<rt::tcp::socket>;

// Message i: i's decimal text repeated to a length that cycles through 1..700 bytes.
std::string message(int i) {
  const auto stamp = std::to_string(i) + ".";
  std::string out;
  const std::size_t size = 1 + static_cast<std::size_t>(i * 37) % 700;
  while (out.size() < size) out += stamp;
  out.resize(size);
  return out;
}

struct Pair {
  std::unique_ptr<Client> client;
  std::unique_ptr<Server> server;
};

rt::Awaitable<Pair> connected_pair() {
  auto ex = co_await rt::asio::this_coro::executor;
  rt::tcp::acceptor acceptor(ex, {rt::asio::ip::address_v4::loopback(), 0});
  auto client = std::make_unique<Client>(ex);
  co_await beast::get_lowest_layer(*client).async_connect(acceptor.local_endpoint(), rt::use_awaitable);
  auto server = std::make_unique<Server>(co_await acceptor.async_accept(rt::use_awaitable));
  server->binary(true);
  auto accepting = rt::spawn([](Server& s) -> rt::Awaitable<void> { co_await s.async_accept(rt::use_awaitable); }(*server));
  co_await client->async_handshake("127.0.0.1", "/", rt::use_awaitable);
  co_await accepting.join();
  co_return Pair{std::move(client), std::move(server)};
}

// Reads one message with the Op the relay client uses; true when it was there at the first look.
rt::Awaitable<bool> read_one(rt::Op<ReadResult>& read, beast::flat_buffer& buffer, std::string& out) {
  read.again();
  auto r = read.poll();
  const bool at_once = r.has_value();
  if (!r) r = co_await rt::next(read);
  EXPECT_FALSE(std::get<0>(*r)) << std::get<0>(*r).message();
  out = beast::buffers_to_string(buffer.cdata());
  buffer.consume(buffer.size());
  co_return at_once;
}

TEST(WsReadAhead, EveryMessageArrivesWholeAndInOrderAcrossRefills) {
  rt::Runtime runtime(1);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [client, server] = co_await connected_pair();
    constexpr int kCount = 1500;  // ~525 KB: several 64 KB refills
    const std::string big(200 * 1024, 'B');  // one message larger than a refill
    auto writer = rt::spawn([](Server& s, const std::string& big) -> rt::Awaitable<void> {
      for (int i = 0; i < kCount; ++i) {
        const auto m = message(i);
        co_await s.async_write(rt::asio::buffer(m), rt::use_awaitable);
        if (i == kCount / 2) co_await s.async_ping({}, rt::use_awaitable);
      }
      co_await s.async_write(rt::asio::buffer(big), rt::use_awaitable);
      // One message in 300 frames of 7 bytes: Beast continues frame after frame.
      const std::string piece = "0123456";
      for (int f = 0; f < 299; ++f) co_await s.async_write_some(false, rt::asio::buffer(piece), rt::use_awaitable);
      co_await s.async_write_some(true, rt::asio::buffer(piece), rt::use_awaitable);
    }(*server, big));

    beast::flat_buffer buffer;
    rt::Op<ReadResult> read(beast::get_lowest_layer(*client).get_executor(),
                            [&](auto h) { client->async_read(buffer, std::move(h)); });
    std::string got;
    for (int i = 0; i < kCount; ++i) {
      co_await read_one(read, buffer, got);
      if (got != message(i)) {
        ADD_FAILURE() << "message " << i << " is " << got.substr(0, 40);
        co_return;
      }
    }
    co_await read_one(read, buffer, got);
    EXPECT_EQ(got, big);
    co_await read_one(read, buffer, got);
    std::string fragmented;
    for (int f = 0; f < 300; ++f) fragmented += "0123456";
    EXPECT_EQ(got, fragmented);
    co_await writer.join();

    // The server's next read sees the Pong that Beast answered the Ping with, then our Close.
    std::string pong_seen;
    server->control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong_seen = "pong";
    });
    auto serving = rt::spawn([](Server& s) -> rt::Awaitable<void> {
      beast::flat_buffer sink;
      auto [ec, n] = co_await s.async_read(sink, rt::asio::as_tuple(rt::use_awaitable));
      EXPECT_EQ(ec, websocket::error::closed);
      (void)n;
    }(*server));
    co_await client->async_close(websocket::close_code::normal, rt::use_awaitable);
    co_await serving.join();
    EXPECT_EQ(pong_seen, "pong");
  }());
}

// Frames that Beast must refill its own buffer for are served from the layer at the first
// look: Beast's 1,536 bytes hold the first frame and part of the second.
TEST(WsReadAhead, HeldFramesCompleteAtTheFirstLook) {
  rt::Runtime runtime(1);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [client, server] = co_await connected_pair();
    const std::vector<std::string> frames = {std::string(1000, 'x'), std::string(1000, 'y'), std::string(1000, 'z')};
    for (const auto& f : frames) co_await server->async_write(rt::asio::buffer(f), rt::use_awaitable);
    // All three (4-byte headers) wait in the socket before the first read.
    auto& socket = beast::get_lowest_layer(*client).socket();
    const auto give_up = rt::Clock::now() + 10s;
    while (socket.available() < 3012 && rt::Clock::now() < give_up) co_await rt::sleep(5ms);
    EXPECT_EQ(socket.available(), 3012u);

    beast::flat_buffer buffer;
    rt::Op<ReadResult> read(beast::get_lowest_layer(*client).get_executor(),
                            [&](auto h) { client->async_read(buffer, std::move(h)); });
    std::string got;
    co_await read_one(read, buffer, got);
    EXPECT_EQ(got, frames[0]);
    EXPECT_TRUE(co_await read_one(read, buffer, got)) << "a held frame must not wait for a scheduler round";
    EXPECT_EQ(got, frames[1]);
    EXPECT_TRUE(co_await read_one(read, buffer, got));
    EXPECT_EQ(got, frames[2]);
    EXPECT_EQ(socket.available(), 0u);
  }());
}

// The relay client's stop: a Close sent while a read is pending. The server's answering Close
// reaches the pending read, which hands the read lock to the close; both end.
TEST(WsReadAhead, ACloseWhileAReadIsPendingEndsBoth) {
  rt::Runtime runtime(1);
  rt::block_on([]() -> rt::Awaitable<void> {
    auto [client, server] = co_await connected_pair();
    auto serving = rt::spawn([](Server& s) -> rt::Awaitable<void> {
      const std::string last = "last";
      co_await s.async_write(rt::asio::buffer(last), rt::use_awaitable);
      beast::flat_buffer sink;
      auto [ec, n] = co_await s.async_read(sink, rt::asio::as_tuple(rt::use_awaitable));
      EXPECT_EQ(ec, websocket::error::closed);
      (void)n;
    }(*server));

    beast::flat_buffer buffer;
    rt::Op<ReadResult> read(beast::get_lowest_layer(*client).get_executor(),
                            [&](auto h) { client->async_read(buffer, std::move(h)); });
    std::string got;
    co_await read_one(read, buffer, got);
    EXPECT_EQ(got, "last");
    read.again();
    EXPECT_FALSE(read.poll().has_value()) << "nothing more was sent";

    rt::Op<std::tuple<boost::system::error_code>> closing(
        [&](auto h) { client->async_close(websocket::close_reason{}, std::move(h)); });
    auto closed = co_await rt::select(closing, rt::after(10s));
    EXPECT_EQ(closed.index(), 0u) << "the close must end";
    auto r = co_await rt::select(read, rt::after(10s));
    EXPECT_EQ(r.index(), 0u) << "the pending read must end";
    if (r.index() == 0) {
      EXPECT_TRUE(std::get<0>(std::get<0>(r))) << "with an error: the connection is closed";
    }
    co_await serving.join();
  }());
}

}  // namespace
