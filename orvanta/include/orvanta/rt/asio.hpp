/*
 * Gives the run-time layer one set of short names for Asio: the namespace alias, the type-erased
 * executor, the coroutine return type, the steady clock, TCP and UDP, and the awaitable completion
 * token.
 */
#pragma once

// The Asio names the run-time layer and its users share.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
// T defaults to void, so a coroutine that returns nothing is written `Awaitable<>`.
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using asio::use_awaitable;

}  // namespace orvanta::rt
