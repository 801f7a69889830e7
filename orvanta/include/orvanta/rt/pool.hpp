#pragma once

// Where work started beside a task goes.

#include <boost/asio/strand.hpp>

#include "orvanta/rt/asio.hpp"

namespace orvanta::rt {

/// The pool under `ex` when `ex` is a strand (each task runs on one), else `ex` itself. What a
/// task starts to run beside it (a connection's own strand, a listening socket, a task of its
/// own) goes there, not inside the task's strand, so that neither holds the other up.
inline Executor pool_of(const Executor& ex) {
  if (const auto* s = ex.target<asio::strand<Executor>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace orvanta::rt
