#pragma once

// What a relay client tells the page about its own connection, on the feed's status channel:
// one warning when a connection is lost or an attempt fails (one per outage, however many
// attempts fail), and the empty text, which hides the page's status bar, once a new connection
// delivers again. The connected flag cannot say this: the page is told "connected" once per
// connect, and the client keeps retrying behind it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvanta/l2_types.hpp"
#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/channel.hpp"
#include "orvanta/rt/select.hpp"
#include "orvanta/rt/watch.hpp"

namespace orvanta::relay {

inline constexpr std::string_view kConnectionLostText = "Relay connection lost, reconnecting\u2026";
inline constexpr std::string_view kUnreachableText = "Relay unreachable, retrying\u2026";

class OutageNotice {
 public:
  /// A connection has subscribed.
  void subscribed() { subscribed_ = true; }

  /// The connection ended or the attempt failed: the warning to send, or nothing while one of
  /// ours still stands.
  std::optional<std::string> down() {
    const bool was_subscribed = std::exchange(subscribed_, false);
    if (standing_) return std::nullopt;
    standing_ = true;
    return std::string(was_subscribed ? kConnectionLostText : kUnreachableText);
  }

  /// Called after every message handed to the feed channels: true when the empty text is due,
  /// that is after the first one since our warning. A relay status text (`relay_status`) takes
  /// the warning's place on the page, so it is never followed by a clear of ours.
  bool clear_after(bool relay_status) {
    if (!standing_) return false;
    standing_ = false;
    return !relay_status;
  }

  static bool is_relay_status(const L2Message& m) { return std::holds_alternative<L2Message::DepthStatus>(m.kind); }

 private:
  bool standing_ = false;    // the page shows our warning
  bool subscribed_ = false;  // since the last end
};

/// Sends `text` on the status channel, waiting while it is full, but never past a stop: a stop
/// set (or its sender gone) before there is room drops the text. `shutdown` itself is left
/// untouched, so the caller's own wait still sees the stop. A gone receiver drops the text.
inline rt::Awaitable<void> send_status(rt::Sender<std::string>& status_tx, std::string text,
                                       const rt::WatchReceiver<bool>& shutdown) {
  auto watching = shutdown.clone();
  auto sending = status_tx.send_source(std::move(text));
  for (;;) {
    auto stop = watching.changed_source();
    auto r = co_await rt::select(stop, sending);
    if (r.index() == 1) co_return;
    if (!std::get<0>(r) || watching.borrow()) co_return;  // gone, or set: a change to false waits on
  }
}

}  // namespace orvanta::relay
