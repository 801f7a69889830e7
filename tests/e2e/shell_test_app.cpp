// The shell with the real page and a small command handler of its own, for driving the
// shell through WebDriver without the application core.
//
// Commands: get_version and get_state (what the page asks at load), echo (answered later
// from a worker with its arguments), fail (rejected with a text), drop (never answered),
// emit {event, count} (emitted from a worker, in order), title {title}, on_top {enabled},
// close_window (through the calling window, as the page's Ctrl+W asks), note (prints its
// arguments), counts (how often each command was seen).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "config/page_assets.hpp"
#include "orvanta/log/log.hpp"
#include "orvanta/rt/runtime.hpp"
#include "shell.hpp"

namespace {

using orvanta_gui::CommandResult;
using orvanta_gui::Invocation;
namespace config = orvanta_gui::config;

std::mutex counts_mutex;
std::map<std::string, int> counts;

bool handle(orvanta::rt::Runtime& rt, std::string_view name, Invocation& inv) {
  {
    std::lock_guard lock(counts_mutex);
    ++counts[std::string(name)];
  }
  const auto args = nlohmann::json::parse(inv.args_json);
  auto later = [&rt](auto fn) { boost::asio::post(rt.executor(), std::move(fn)); };
  if (name == "get_version") {
    inv.respond(std::string(R"x("9.9.9 (shell test)")x"));
  } else if (name == "get_state") {
    inv.respond(std::string(
        R"({"symbol":null,"connected":false,"depth":17,"company_info":null,"stats_visible":true,)"
        R"("always_on_top":false,"luld_enabled":false,"luld_connected":false})"));
  } else if (name == "echo") {
    later([respond = inv.respond, text = inv.args_json] { respond(text); });
  } else if (name == "fail") {
    later([respond = inv.respond, args] { respond(std::unexpected("it failed: " + args.value("why", std::string()))); });
  } else if (name == "drop") {
    // Handled, never answered: the shell settles the page's promise when the last copy goes.
  } else if (name == "emit") {
    later([app = inv.app, respond = inv.respond, args] {
      const auto event = args.at("event").get<std::string>();
      const int count = args.at("count").get<int>();
      int refused = 0;
      for (int i = 0; i < count; ++i)
        if (!app->emit(event, nlohmann::json{{"i", i}}.dump())) ++refused;
      respond(nlohmann::json{{"refused", refused}}.dump());
    });
  } else if (name == "title") {
    later([app = inv.app, respond = inv.respond, args] {
      auto w = app->get_window(orvanta_gui::kWindowLabel);
      auto r = w ? w->set_title(args.at("title").get<std::string>()) : orvanta::fail("no window");
      respond(r ? CommandResult("null") : std::unexpected(r.error().text));
    });
  } else if (name == "on_top") {
    later([window = inv.window, respond = inv.respond, args] {
      auto r = window->set_always_on_top(args.at("enabled").get<bool>());
      respond(r ? CommandResult("null") : std::unexpected(r.error().text));
    });
  } else if (name == "close_window") {
    later([window = inv.window, respond = inv.respond] {
      std::printf("shell_test_app: close_window\n");
      std::fflush(stdout);
      respond(std::string("null"));
      (void)window->close();
    });
  } else if (name == "note") {
    std::printf("shell_test_app: note %s\n", inv.args_json.c_str());
    std::fflush(stdout);
    inv.respond(std::string("null"));
  } else if (name == "counts") {
    std::lock_guard lock(counts_mutex);
    inv.respond(nlohmann::json(counts).dump());
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  if (auto ok = orvanta::log::install(false); !ok) return 1;
  orvanta::rt::Runtime rt(2);
  std::atomic<int> setup_calls{0};
  auto built = orvanta_gui::shell::Builder()
                   .invoke_handler([&rt](std::string_view name, Invocation& inv) { return handle(rt, name, inv); })
                   .setup([&setup_calls](orvanta_gui::AppHandlePtr) -> orvanta::Result<void> {
                     ++setup_calls;
                     return {};
                   })
                   .build(config::shell_config());
  if (!built) {
    std::fprintf(stderr, "Running the application failed: %s\n", built.error().chain().c_str());
    return 1;
  }
  std::printf("shell_test_app: setup ran %d time(s)\n", setup_calls.load());
  std::fflush(stdout);
  (*built)->run();
  std::fflush(nullptr);
  std::_Exit(0);
}
