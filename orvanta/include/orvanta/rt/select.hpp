#pragma once

// Biased waiting over a fixed list of sources. A source is anything with
//   std::optional<value_type> poll();                       // take the item if it is ready
//   void subscribe(const std::shared_ptr<Waker>&, Executor); // wake me when it may be ready
// `select` looks at the sources strictly in list order and takes only from the first ready one;
// the others are left untouched (a queued item stays queued, an unseen change stays unseen).

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "orvanta/rt/asio.hpp"
#include "orvanta/rt/waker.hpp"

namespace orvanta::rt {

template <class S>
using source_value_t = typename std::remove_cvref_t<S>::value_type;

namespace detail {

template <class Result, std::size_t I, class Tuple>
bool poll_in_order(Tuple& sources, std::optional<Result>& out) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return false;
  } else {
    if (auto v = std::get<I>(sources).poll()) {
      out.emplace(std::in_place_index<I>, std::move(*v));
      return true;
    }
    return poll_in_order<Result, I + 1>(sources, out);
  }
}

}  // namespace detail

/// What `select` over the same sources would return at once, or nullopt when none is ready:
/// the same biased look, without a coroutine. For loops that mostly find a source ready:
///   auto r = rt::ready(a, b);
///   if (!r) r = co_await rt::select(a, b);
template <class... S>
std::optional<std::variant<source_value_t<S>...>> ready(S&... sources) {
  using Result = std::variant<source_value_t<S>...>;
  std::tuple<S&...> refs(sources...);
  std::optional<Result> out;
  detail::poll_in_order<Result, 0>(refs, out);
  return out;
}

/// Waits until one of the sources is ready and returns its item, tagged with the source's
/// position (use `index()` or `std::get<I>`).
template <class... S>
Awaitable<std::variant<source_value_t<S>...>> select(S&&... sources) {
  using Result = std::variant<source_value_t<S>...>;
  if (auto first = ready(sources...)) co_return std::move(*first);
  std::tuple<S&...> refs(sources...);
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>();
  for (;;) {
    // Subscribe before polling, so a change between the poll and the wait still wakes us.
    waker->reset();
    std::apply([&](auto&... s) { (s.subscribe(waker, ex), ...); }, refs);
    std::optional<Result> out;
    if (detail::poll_in_order<Result, 0>(refs, out)) co_return std::move(*out);
    co_await waker->async_wait(use_awaitable);
  }
}

/// Waits for one source. A ready source is taken without building a select.
template <class S>
Awaitable<source_value_t<S>> next(S&& source) {
  if (auto v = source.poll()) co_return std::move(*v);
  auto r = co_await select(std::forward<S>(source));
  co_return std::move(std::get<0>(r));
}

}  // namespace orvanta::rt
