// The "quic-tunnel" connect on the whole road: the connect command -> connect_inner -> the
// tunnel client -> the quic-go tunnel endpoint (tests/peers/quic_relay -tunnel) -> the scripted
// TWS gateway, events through the recorder.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.hpp"
#include "orvanta/log/capture.hpp"
#include "orvanta/rt/runtime.hpp"
#include "orvanta/rt/time.hpp"
#include "support/command_rig.hpp"
#include "support/ibkr_test_util.hpp"
#include "support/no_free_descriptors.hpp"
#include "support/quic_peer.hpp"
#include "support/tws_gateway.hpp"

namespace {

namespace rt = orvanta::rt;
namespace olog = orvanta::log;
using namespace test_support;

constexpr const char* kKey = "tk-71c0ffee";

int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
bool accepts(int port) {
  const int fd = connect_tcp(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
// The accept loop logs its shutdown line before its listener goes with the loop's frame, so a
// closed listener is waited for (bounded), not expected at the moment the line appears.
bool stops_accepting(int port, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (accepts(port)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TunnelConnect : public ::testing::Test {
 protected:
  TunnelConnect() : peer("good", "30s", {"-tunnel"}) {}
  void SetUp() override { test_support::trust_only(peer.ca_file()); }
  void TearDown() override {
    for (const auto& e : cap.events()) EXPECT_EQ(e.message.find(kKey), std::string::npos) << e.message;
  }

  orvanta_gui::AppSettings settings(std::optional<std::string> key = kKey, std::string host = "gw.example:4001") {
    return orvanta_gui::AppSettings{"ws://127.0.0.1:1/unused", std::move(key), "quic-tunnel", "quic://127.0.0.1:1",
                                    peer.url(), std::move(host)};
  }
  void route_to(const test_support::Gateway& gw) {
    ASSERT_TRUE(peer.call({{"cmd", "service"}, {"reply", "{\"status\":\"connected\"}\n"}, {"target", gw.address()}}, "ok"));
  }
  /// The local ports of every tunnel this test started, from the INFO lines, in order.
  std::vector<int> tunnel_ports() const {
    std::vector<int> out;
    const std::string head = "L2 GUI: tunnel started on 127.0.0.1:";
    for (const auto& e : cap.events()) {
      if (e.target != "orvanta_gui" || !e.message.starts_with(head)) continue;
      out.push_back(std::atoi(e.message.c_str() + head.size()));
    }
    return out;
  }
  std::size_t tunnel_lines() const { return cap.find("L2 GUI: tunnel started on ").size(); }

  olog::Capture cap;
  test_support::QuicRelayPeer peer;
  rt::Runtime runtime{2};
};

TEST_F(TunnelConnect, TheBrokerFeedArrivesThroughTheTunnel) {
  test_support::Gateway gw(test_support::feed_script());
  route_to(gw);
  Rig rig(settings(), 20, /*luld=*/true);
  rig.ok("connect", R"({"symbol":" aapl ","depth":10})");

  // Announced with the state's broker rows (7) though the broker is asked for 10 with id 1100.
  auto status = rig.app->payloads("connection-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], R"({"connected":true,"symbol":"AAPL","ibkr_rows":7,"protocol":"quic-tunnel"})");
  EXPECT_EQ(rig.window().titles(), std::vector<std::string>{orvanta_gui::connected_title("AAPL")});
  const auto ports = tunnel_ports();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(cap.find("L2 GUI: tunnel started on ")[0].message,
            "L2 GUI: tunnel started on 127.0.0.1:" + std::to_string(ports[0]) + " -> " + peer.url() +
                " -> gw.example:4001");
  EXPECT_EQ(cap.count(olog::Level::info, "Connecting to IBKR at 127.0.0.1:" + std::to_string(ports[0]) +
                                             " (client_id=1100)"),
            1u);
  EXPECT_EQ(cap.count(olog::Level::info, "Subscribing to market depth for AAPL (10 rows, smart_depth=true)"), 1u);

  auto depth = rig.app->wait_for(
      [](const test_support::RecordedEvent& e) { return e.name == "depth-update" && !e.json()["bids"].empty(); }, 20s);
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->json()["best_bid"], 100.5);
  auto trade = rig.app->wait_for("trade-update", 20s);
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->json()["price"], 187.5);
  EXPECT_EQ(trade->json()["size"], 100);
  auto info = rig.app->wait_for("company-info", 20s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->json()["long_name"], "APPLE INC");
  EXPECT_EQ(info->json()["industry"], "Technology");
  EXPECT_EQ(rig.get_state()["company_info"]["long_name"], "APPLE INC");
  // The status and LULD channels are closed at once: LULD is announced on and at once off, and no
  // depth-status text ever comes.
  auto luld_off = rig.app->wait_for(
      [](const test_support::RecordedEvent& e) { return e.name == "luld-connection-status" && !e.json()["connected"]; },
      20s);
  ASSERT_TRUE(luld_off);
  EXPECT_TRUE(rig.app->events("depth-status").empty());
  EXPECT_TRUE(rig.app->events("luld-update").empty());

  rig.ok("disconnect");
  EXPECT_TRUE(cap.wait_for("Tunnel accept loop shutting down", 10s));
  EXPECT_TRUE(stops_accepting(ports[0]));
}

// The key is checked first, then the broker host; neither failure starts anything.
TEST_F(TunnelConnect, MissingKeyOrHostStartsNothing) {
  struct Case {
    std::optional<std::string> key;
    std::string host, error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", "API key is required for quic-tunnel mode"},
      {"", "gw:1", "API key is required for quic-tunnel mode"},
      {kKey, "", "Tunnel IBKR Host is required for quic-tunnel mode"},
  };
  for (const auto& c : cases) {
    Rig rig(settings(c.key, c.host));
    auto r = rig.invoke("connect", R"({"symbol":"abat","depth":25})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // As after any failed connect: disconnected, with the new symbol and depth, the title alone.
    auto state = rig.get_state();
    EXPECT_EQ(state["symbol"], "ABAT");
    EXPECT_EQ(state["depth"], 25);
    EXPECT_EQ(state["connected"], false);
    EXPECT_TRUE(rig.app->events("connection-status").empty());
    EXPECT_TRUE(rig.window().titles().empty());
  }
  EXPECT_EQ(tunnel_lines(), 0u);
  EXPECT_EQ(peer.call({{"cmd", "stats"}}, "stats").value_or(json{})["conns"], 0);
}

// No descriptor left for the tunnel's listener. UBSan checks a pointer by writing it to a pipe
// of its own, so with no descriptor left it reports every checked call; the ThreadSanitizer
// build runs this case.
TEST_F(TunnelConnect, ATunnelThatCannotStartIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs a build without UBSan's pointer checks";
#endif
  Rig rig(settings());
  // The run time's reactor (its epoll and timer descriptors) is made on first use: before.
  rt::block_on(rt::sleep(std::chrono::milliseconds(1)));
  int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(spare, 0);
  test_support::NoFreeDescriptors none(spare);
  ASSERT_TRUE(none.applied());
  auto r = rig.invoke("connect", R"({"symbol":"abat","depth":10})");
  none.release();
  ::close(spare);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to start tunnel: Failed to bind tunnel listener");
  EXPECT_EQ(rig.get_state()["connected"], false);
  EXPECT_EQ(tunnel_lines(), 0u);
}

// A broker that refuses every client id: the connect fails, the tunnel stays up until the next
// connect or disconnect sets its stop signal.
TEST_F(TunnelConnect, AFailedBrokerConnectLeavesTheTunnelUpUntilTheNextStop) {
  std::vector<int> all_ids;
  for (int id = 1100; id < 1110; ++id) all_ids.push_back(id);
  test_support::Gateway gw(json{{"refuse_client_ids", all_ids}});
  route_to(gw);
  Rig rig(settings());
  auto first = rig.invoke("connect", R"({"symbol":"abat","depth":10})");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().starts_with("IBKR connect via tunnel failed: ")) << first.error();
  EXPECT_NE(first.error().find("326"), std::string::npos) << first.error();
  EXPECT_EQ(rig.get_state()["connected"], false);
  EXPECT_TRUE(rig.app->events("connection-status").empty());
  ASSERT_EQ(tunnel_ports().size(), 1u);
  const int left_up = tunnel_ports()[0];
  EXPECT_TRUE(accepts(left_up));

  // The next connect stops it.
  auto second = rig.invoke("connect", R"({"symbol":"abat","depth":10})");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(cap.wait_for("Tunnel accept loop shutting down", 10s));
  EXPECT_TRUE(stops_accepting(left_up));
  ASSERT_EQ(tunnel_ports().size(), 2u);
  EXPECT_TRUE(accepts(tunnel_ports()[1]));

  // And a disconnect stops the second.
  rig.ok("disconnect");
  EXPECT_TRUE(cap.wait_for("Tunnel accept loop shutting down", 10s, 2));
  EXPECT_TRUE(stops_accepting(tunnel_ports()[1]));
}

// While a tunnel connect waits for the broker, get_state answers with the state of one moment:
// disconnected with the new symbol, never connected before the announcement.
TEST_F(TunnelConnect, GetStateDuringASlowConnectSeesNoHalfDoneConnect) {
  test_support::Gateway gw(test_support::feed_script());
  ASSERT_TRUE(peer.call({{"cmd", "service"}, {"reply", "{\"status\":\"connected\"}\n"}, {"target", gw.address()},
                         {"delay_ms", 1500}},
                        "ok"));
  Rig rig(settings());
  auto connecting = rig.start("connect", R"({"symbol":"abat","depth":10})");
  ASSERT_TRUE(connecting);
  int seen_connecting = 0;
  while (connecting->wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    auto s = rig.get_state();
    if (s["connected"] == true) {
      EXPECT_EQ(s["symbol"], "ABAT");  // only the new connection can have set it
    } else if (s["symbol"] == "ABAT") {
      ++seen_connecting;
      EXPECT_EQ(s["company_info"], nullptr);
    }
    std::this_thread::sleep_for(20ms);
  }
  auto r = connecting->get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_GT(seen_connecting, 0);  // it answered while the connect was under way
  auto s = rig.get_state();
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["symbol"], "ABAT");
  rig.ok("disconnect");
}

}  // namespace
