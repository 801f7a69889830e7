#include "orvanta/relay/dispatch.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/log/log.hpp"

namespace orvanta::relay {

namespace {

// Only the exact lower-case text is a bid; anything else, "Bid" included, is an ask.
Side side_of(std::string_view text) { return text == "bid" ? Side::Bid : Side::Ask; }

DepthOperation operation_of(std::int32_t code) {
  switch (code) {
    case 0: return DepthOperation::Insert;
    case 2: return DepthOperation::Delete;
    default: return DepthOperation::Update;
  }
}

// A record that fits in its channel now is queued without a coroutine; nullopt: the channel is
// full and the caller awaits the send. Otherwise: whether the receiver is gone.
template <class T>
std::optional<bool> try_deliver(rt::Sender<T>& tx, T& record) {
  switch (tx.try_send(record)) {
    case rt::Sender<T>::TrySend::Queued: return false;
    case rt::Sender<T>::TrySend::Closed: return true;
    case rt::Sender<T>::TrySend::Full: break;
  }
  return std::nullopt;
}

// Sends every bid row, then every ask row, as an Insert on the depth channel; each row's own
// side text decides its side. Stops at the first failed send.
rt::Awaitable<void> replay_snapshot_entries(const std::vector<SnapshotEntry>& bids,
                                            const std::vector<SnapshotEntry>& asks,
                                            rt::Sender<DepthUpdate>& depth_tx) {
  for (const auto* rows : {&bids, &asks}) {
    for (const auto& row : *rows) {
      DepthUpdate update{
          .exchange = row.exchange,
          .price = row.price,
          .size = row.size,
          .position = row.position,
          .side = side_of(row.side),
          .operation = DepthOperation::Insert,
      };
      auto sent = co_await depth_tx.send(std::move(update));
      if (!sent) co_return;
    }
  }
}

}  // namespace

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, GapLog where) {
  if (last_seq != 0 && seq > last_seq + 1) {
    log::warn(where.target, "{} seq gap: {} messages missed (last={}, got={})", where.label,
              seq - last_seq - 1, last_seq, seq);
  }
  last_seq = seq;
}

// Records are built in named locals before each co_await: g++ 12 relocates a temporary of a
// co_await's argument list bitwise, which leaves a short std::string pointing at freed memory.
rt::Awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& tx) {
  auto& kind = message.kind;
  if (auto* m = std::get_if<L2Message::Depth>(&kind)) {
    DepthUpdate update{
        .exchange = std::move(m->exchange),
        .price = m->price,
        .size = m->size,
        .position = m->position,
        .side = side_of(m->side),
        .operation = operation_of(m->operation),
    };
    if (auto gone = try_deliver(tx.depth_tx, update)) co_return *gone;
    auto sent = co_await tx.depth_tx.send(std::move(update));
    co_return !sent;
  }
  if (auto* m = std::get_if<L2Message::Trade>(&kind)) {
    TradeUpdate trade{
        .time = std::move(m->time),
        .price = m->price,
        .size = m->size,
        .exchange = std::move(m->exchange),
    };
    if (auto gone = try_deliver(tx.trade_tx, trade)) co_return *gone;
    auto sent = co_await tx.trade_tx.send(std::move(trade));
    co_return !sent;
  }
  if (auto* m = std::get_if<L2Message::RtVolume>(&kind)) {
    RtVolumeUpdate volume{.total_volume = m->total_volume, .vwap = m->vwap};
    if (auto gone = try_deliver(tx.rtvol_tx, volume)) co_return *gone;
    auto sent = co_await tx.rtvol_tx.send(std::move(volume));
    co_return !sent;
  }
  // From here on a gone receiver only drops the record.
  if (auto* m = std::get_if<L2Message::ContractInfo>(&kind)) {
    CompanyInfo info(CompanyDetails{
        .long_name = std::move(m->long_name),
        .industry = std::move(m->industry),
        .category = std::move(m->category),
    });
    auto sent = co_await tx.info_tx.send(std::move(info));
    (void)sent;
  } else if (auto* m = std::get_if<L2Message::Snapshot>(&kind)) {
    co_await replay_snapshot_entries(m->bids, m->asks, tx.depth_tx);
  } else if (auto* m = std::get_if<L2Message::DepthStatus>(&kind)) {
    auto sent = co_await tx.status_tx.send(std::move(m->message));
    (void)sent;
  } else if (auto* m = std::get_if<L2Message::Luld>(&kind)) {
    LuldUpdate band{.limit_up = m->limit_up, .limit_down = m->limit_down};
    auto sent = co_await tx.luld_tx.send(band);
    (void)sent;
  }
  co_return false;
}

}  // namespace orvanta::relay
