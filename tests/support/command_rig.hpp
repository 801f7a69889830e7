#pragma once

// Drives the command handler as the shell does: invocations from a thread that is not a
// run-time worker, each answer awaited with a bound; the recorder stands in for the shell.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "support/app_recorder.hpp"

namespace test_support {

using namespace std::chrono_literals;
using orvanta_gui::CommandResult;
using json = nlohmann::json;

/// The state of a fresh start-up: these settings, depth 20, ibkr_rows 7, LULD off.
inline orvanta_gui::AppSettings start_settings() {
  return orvanta_gui::AppSettings{"ws://127.0.0.1:1/api/ws/l2", std::nullopt, "ws", "quic://127.0.0.1:1", "quic://127.0.0.1:1",
                                  "gw:4001"};
}

class Rig {
 public:
  explicit Rig(orvanta_gui::AppSettings settings = start_settings(), std::uint64_t depth = 20, bool luld = false)
      : app(std::make_shared<RecorderApp>()),
        state(std::make_shared<orvanta_gui::AppState>(std::move(settings), depth, 7, luld)) {
    app->managed().manage(state);
  }

  /// Hands the invocation to the handler; nullopt when it was not handled.
  std::optional<std::future<CommandResult>> start(std::string_view name, std::string args_json) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    orvanta_gui::Invocation inv{std::move(args_json), app, app->get_window("main"),
                                [promise](CommandResult r) { promise->set_value(std::move(r)); }};
    if (!handler(name, inv)) return std::nullopt;
    return answer;
  }

  /// Runs one command to its answer.
  CommandResult invoke(std::string_view name, std::string args_json = "{}") {
    auto answer = start(name, std::move(args_json));
    if (!answer) return std::unexpected(std::string("<not handled>"));
    if (answer->wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return std::unexpected(std::string("<no answer>"));
    }
    return answer->get();
  }

  /// The result of a command that must succeed, parsed.
  json ok(std::string_view name, std::string args_json = "{}") {
    auto r = invoke(name, std::move(args_json));
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
    return r ? json::parse(*r) : json();
  }

  json get_state() { return ok("get_state"); }
  json get_settings() { return ok("get_settings"); }

  /// The payloads of one event, in order.
  std::vector<json> payloads(std::string_view event) const {
    std::vector<json> out;
    for (const auto& e : app->events(event)) out.push_back(e.json());
    return out;
  }
  FakeWindow& window() { return app->window(); }

  orvanta_gui::CommandHandler handler = orvanta_gui::command_handler();
  std::shared_ptr<RecorderApp> app;
  orvanta_gui::AppStatePtr state;
};

}  // namespace test_support
