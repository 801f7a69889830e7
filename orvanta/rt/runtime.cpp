#include "orvanta/rt/runtime.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/system/system_error.hpp>

#include "orvanta/log/log.hpp"

namespace orvanta::rt {
namespace {

constexpr std::string_view kTarget = "orvanta::rt";
std::atomic<Runtime*> current_runtime{nullptr};

std::size_t worker_count(std::size_t wanted) {
  if (wanted != 0) return wanted;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t threads)
    : pool_(worker_count(threads)), previous_(current_runtime.exchange(this)) {}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, previous_);
}

Executor Runtime::executor() { return pool_.get_executor(); }

void Runtime::shutdown() {
  pool_.stop();
  pool_.join();
}

Runtime& Runtime::current() {
  auto* r = current_runtime.load();
  if (r == nullptr) throw std::logic_error("no run time is running");
  return *r;
}

namespace detail {

void report_task_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return;  // aborted: the normal way out
    log::error(kTarget, "task failed: {}", se.what());
  } catch (const std::exception& ex) {
    log::error(kTarget, "task failed: {}", ex.what());
  } catch (...) {
    log::error(kTarget, "task failed with an unknown exception");
  }
}

}  // namespace detail

void block_on(Awaitable<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  spawn([](Awaitable<void> t, std::shared_ptr<std::promise<void>> p) -> Awaitable<void> {
    try {
      co_await std::move(t);
      p->set_value();
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }(std::move(task), done));
  finished.get();
}

}  // namespace orvanta::rt
