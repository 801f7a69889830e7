#include "core/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/connection.hpp"
#include "core/events.hpp"
#include "orvanta/build_info.hpp"
#include "orvanta/rt/blocking.hpp"
#include "orvanta/rt/runtime.hpp"
#include "app/secret_store.hpp"
#include "app/settings.hpp"
#include "core/symbol.hpp"

namespace orvanta_gui {

std::string to_json(const StatePayload& p) {
  nlohmann::ordered_json j;
  j["symbol"] = p.symbol ? nlohmann::ordered_json(*p.symbol) : nlohmann::ordered_json(nullptr);
  j["connected"] = p.connected;
  j["depth"] = p.depth;
  j["ibkr_rows"] = p.ibkr_rows;
  j["company_info"] = p.company_info ? nlohmann::ordered_json::parse(to_json(*p.company_info))
                                     : nlohmann::ordered_json(nullptr);
  j["stats_visible"] = p.stats_visible;
  j["always_on_top"] = p.always_on_top;
  return j.dump();
}

std::string to_json(const SettingsPayload& p) {
  nlohmann::ordered_json j;
  j["remote"] = p.remote;
  j["api_key"] = p.api_key;
  j["protocol"] = p.protocol;
  j["quic_url"] = p.quic_url;
  j["tunnel_quic_url"] = p.tunnel_quic_url;
  j["tunnel_ibkr_host"] = p.tunnel_ibkr_host;
  return j.dump();
}

namespace {

namespace rt = orvanta::rt;
using json = nlohmann::json;
using Outcome = rt::Awaitable<CommandResult>;

constexpr std::string_view kMainWindow = "main";
constexpr std::uint64_t kMinDepth = 10;

const std::string kNull = "null";

// ---- arguments ----------------------------------------------------------------------------

// The shell's rejection texts. They name the command, the key and the JSON types, never a value:
// an argument may be the API key.
class ArgReader {
 public:
  ArgReader(std::string_view command, const std::string& args_json) : command_(command) {
    if (args_json.empty()) {
      args_ = json::object();
      return;
    }
    args_ = json::parse(args_json, nullptr, false);
    if (!args_.is_object()) {
      error_ = "invalid args for command `" + command_ + "`: the arguments are not one JSON object";
    }
  }

  /// The error of the whole argument object, if any.
  const std::optional<std::string>& error() const { return error_; }

  std::expected<std::string, std::string> text(std::string_view key) {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(wrong_type(key, "a string", **v));
    return (*v)->get<std::string>();
  }

  std::expected<std::uint64_t, std::string> unsigned_integer(std::string_view key) {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_number_unsigned()) return std::unexpected(wrong_type(key, "an unsigned integer", **v));
    return (*v)->get<std::uint64_t>();
  }

  std::expected<bool, std::string> boolean(std::string_view key) {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected(wrong_type(key, "a boolean", **v));
    return (*v)->get<bool>();
  }

  /// Rejects keys the command does not take; called after every argument was read.
  std::optional<std::string> no_other_keys() const {
    for (const auto& [key, value] : args_.items()) {
      if (std::find(read_.begin(), read_.end(), key) == read_.end()) {
        return "invalid args for command `" + command_ + "`: unexpected key `" + key + "`";
      }
    }
    return std::nullopt;
  }

 private:
  std::expected<const json*, std::string> find(std::string_view key) {
    read_.emplace_back(key);
    auto it = args_.find(key);
    if (it == args_.end()) {
      return std::unexpected(prefix(key) + "missing required key `" + std::string(key) + "`");
    }
    return &*it;
  }

  std::string prefix(std::string_view key) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
  }

  static std::string kind_of(const json& v) {
    switch (v.type()) {
      case json::value_t::null: return "null";
      case json::value_t::boolean: return "a boolean";
      case json::value_t::string: return "a string";
      case json::value_t::number_integer: return "a negative integer";
      case json::value_t::number_unsigned: return "an unsigned integer";
      case json::value_t::number_float: return "a number with a fraction or exponent";
      case json::value_t::array: return "an array";
      case json::value_t::object: return "an object";
      default: return "an unsupported value";
    }
  }

  std::string wrong_type(std::string_view key, std::string_view expected, const json& got) const {
    return prefix(key) + "expected " + std::string(expected) + ", found " + kind_of(got);
  }

  std::string command_;
  json args_;
  std::optional<std::string> error_;
  std::vector<std::string> read_;
};

// Every command but `close_window` takes the state registered at start-up.
std::expected<AppStatePtr, std::string> managed_state(const Invocation& inv, std::string_view command) {
  AppStatePtr state = inv.app ? inv.app->managed().get<AppState>() : nullptr;
  if (!state) return std::unexpected("state not managed for command `" + std::string(command) + "`");
  return state;
}

std::expected<std::shared_ptr<Window>, std::string> calling_window(const Invocation& inv, std::string_view command) {
  if (!inv.window) return std::unexpected("no calling window for command `" + std::string(command) + "`");
  return inv.window;
}

std::expected<AppHandlePtr, std::string> app_handle(const Invocation& inv, std::string_view command) {
  if (!inv.app) return std::unexpected("no application handle for command `" + std::string(command) + "`");
  return inv.app;
}

#define ORVANTA_TRY_ARG(var, expr)                     \
  auto var##_arg = (expr);                             \
  if (!var##_arg) co_return std::unexpected(std::move(var##_arg.error())); \
  auto var = std::move(*var##_arg)

// The start of every command's extraction: the argument object and nothing it does not take.
#define ORVANTA_ARGS(reader, command)                                     \
  ArgReader reader((command), inv.args_json);                             \
  if (reader.error()) co_return std::unexpected(*reader.error())

#define ORVANTA_NO_OTHER_KEYS(reader)                                     \
  if (auto extra = reader.no_other_keys()) co_return std::unexpected(std::move(*extra))

std::uint64_t display_depth(std::uint64_t requested) { return std::max(requested, kMinDepth); }

rt::Awaitable<std::optional<std::string>> copy_symbol(AppState& state) {
  auto guard = co_await state.symbol.lock();
  co_return *guard;
}

rt::Awaitable<bool> is_connected(AppState& state) {
  auto guard = co_await state.connected.lock();
  co_return *guard;
}

CommandResult from_connect(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return kNull;
}

// ---- the commands -------------------------------------------------------------------------

Outcome cmd_connect(Invocation inv) {
  constexpr std::string_view name = "connect";
  ORVANTA_TRY_ARG(app, app_handle(inv, name));
  ORVANTA_TRY_ARG(state, managed_state(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_TRY_ARG(raw_symbol, args.text("symbol"));
  ORVANTA_TRY_ARG(depth, args.unsigned_integer("depth"));
  ORVANTA_NO_OTHER_KEYS(args);

  std::string symbol = clean_symbol(raw_symbol);
  if (symbol.empty()) co_return std::unexpected(std::string("Symbol cannot be empty"));
  {
    auto guard = co_await state->depth.lock();
    *guard = display_depth(depth);
  }
  auto connected = co_await connect_inner(app, state, std::move(symbol));
  co_return from_connect(connected);
}

Outcome cmd_disconnect(Invocation inv) {
  constexpr std::string_view name = "disconnect";
  ORVANTA_TRY_ARG(app, app_handle(inv, name));
  ORVANTA_TRY_ARG(state, managed_state(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_NO_OTHER_KEYS(args);

  // No connect lock: a disconnect must not wait for a connect that hangs on the network.
  co_await disconnect_inner(state);
  auto symbol = co_await copy_symbol(*state);
  std::int32_t rows = 0;
  {
    auto guard = co_await state->ibkr_rows.lock();
    rows = *guard;
  }
  (void)emit_connection_status(*app, ConnectionStatusPayload{false, std::move(symbol), rows, std::nullopt});
  if (auto window = app->get_window(kMainWindow)) (void)window->set_title(idle_title());
  co_return kNull;
}

Outcome cmd_set_depth(Invocation inv) {
  constexpr std::string_view name = "set_depth";
  ORVANTA_TRY_ARG(state, managed_state(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_TRY_ARG(depth, args.unsigned_integer("depth"));
  ORVANTA_NO_OTHER_KEYS(args);

  const std::uint64_t d = display_depth(depth);
  {
    auto guard = co_await state->depth.lock();
    *guard = d;
  }
  state->depth_changed.store(true);
  // A failed save only loses the remembered depth; the display has it already.
  auto save = [d] { return SavedSettings::update([d](SavedSettings& s) { s.depth = d; }); };
  (void)co_await rt::spawn_blocking(std::move(save));
  co_return kNull;
}

Outcome cmd_set_stats_visible(Invocation inv) {
  constexpr std::string_view name = "set_stats_visible";
  ORVANTA_TRY_ARG(state, managed_state(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_TRY_ARG(visible, args.boolean("visible"));
  ORVANTA_NO_OTHER_KEYS(args);

  auto guard = co_await state->stats_visible.lock();
  *guard = visible;
  co_return kNull;
}

Outcome cmd_set_always_on_top(Invocation inv) {
  constexpr std::string_view name = "set_always_on_top";
  ORVANTA_TRY_ARG(window, calling_window(inv, name));
  ORVANTA_TRY_ARG(state, managed_state(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_TRY_ARG(enabled, args.boolean("enabled"));
  ORVANTA_NO_OTHER_KEYS(args);

  {
    auto guard = co_await state->always_on_top.lock();
    *guard = enabled;
  }
  if (auto r = window->set_always_on_top(enabled); !r) co_return std::unexpected(r.error().text);
  co_return kNull;
}

Outcome cmd_set_luld_enabled(Invocation inv) {
  constexpr std::string_view name = "set_luld_enabled";
  ORVANTA_TRY_ARG(app, app_handle(inv, name));
  ORVANTA_TRY_ARG(state, managed_state(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_TRY_ARG(enabled, args.boolean("enabled"));
  ORVANTA_NO_OTHER_KEYS(args);

  {
    auto guard = co_await state->luld_enabled.lock();
    *guard = enabled;
  }
  if (auto symbol = co_await copy_symbol(*state)) {
    const bool connected = co_await is_connected(*state);
    if (connected) {
      auto r = co_await connect_inner(app, state, std::move(*symbol));
      if (!r) co_return std::unexpected(r.error());
    }
  }
  // Turning it on is announced by the new connection's LULD task itself.
  if (!enabled) (void)emit_luld_connection_status(*app, false);
  co_return kNull;
}

Outcome cmd_get_state(Invocation inv) {
  constexpr std::string_view name = "get_state";
  ORVANTA_TRY_ARG(state, managed_state(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_NO_OTHER_KEYS(args);

  // All seven held together, always in this order, so the snapshot is of one moment.
  auto symbol = co_await state->symbol.lock();
  auto connected = co_await state->connected.lock();
  auto depth = co_await state->depth.lock();
  auto rows = co_await state->ibkr_rows.lock();
  auto company = co_await state->company_info.lock();
  auto stats = co_await state->stats_visible.lock();
  auto on_top = co_await state->always_on_top.lock();
  StatePayload payload{*symbol, *connected, *depth, *rows, *company, *stats, *on_top};
  co_return to_json(payload);
}

Outcome cmd_get_settings(Invocation inv) {
  constexpr std::string_view name = "get_settings";
  ORVANTA_TRY_ARG(state, managed_state(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_NO_OTHER_KEYS(args);

  SettingsPayload payload;
  {
    auto s = co_await state->settings.lock();
    payload = SettingsPayload{s->remote,   s->api_key.value_or(""), s->protocol,
                              s->quic_url, s->tunnel_quic_url,      s->tunnel_ibkr_host};
  }
  co_return to_json(payload);
}

Outcome cmd_save_settings(Invocation inv) {
  constexpr std::string_view name = "save_settings";
  ORVANTA_TRY_ARG(app, app_handle(inv, name));
  ORVANTA_TRY_ARG(state, managed_state(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_TRY_ARG(remote, args.text("remote"));
  ORVANTA_TRY_ARG(api_key, args.text("apiKey"));
  ORVANTA_TRY_ARG(protocol, args.text("protocol"));
  ORVANTA_TRY_ARG(quic_url, args.text("quicUrl"));
  ORVANTA_TRY_ARG(tunnel_quic_url, args.text("tunnelQuicUrl"));
  ORVANTA_TRY_ARG(tunnel_ibkr_host, args.text("tunnelIbkrHost"));
  ORVANTA_NO_OTHER_KEYS(args);

  // Taken as typed: blanks may be part of a key.
  std::optional<std::string> key;
  if (!api_key.empty()) key = std::move(api_key);
  {
    auto s = co_await state->settings.lock();
    *s = AppSettings{remote, key, protocol, quic_url, tunnel_quic_url, tunnel_ibkr_host};
  }
  // The key goes to the secret store only; the file never holds it.
  // Copies: an aborted command's frame is gone while the job may still run.
  SavedSettings saved_fields;
  saved_fields.remote = remote;
  saved_fields.protocol = protocol;
  saved_fields.quic_url = quic_url;
  saved_fields.tunnel_quic_url = tunnel_quic_url;
  saved_fields.tunnel_ibkr_host = tunnel_ibkr_host;
  auto store_and_save = [key, fields = std::move(saved_fields)] {
    if (key) {
      keyring_set(*key);
    } else {
      keyring_delete();
    }
    return SavedSettings::update([&fields](SavedSettings& s) {
      s.remote = fields.remote;
      s.api_key.reset();
      s.protocol = fields.protocol;
      s.quic_url = fields.quic_url;
      s.tunnel_quic_url = fields.tunnel_quic_url;
      s.tunnel_ibkr_host = fields.tunnel_ibkr_host;
    });
  };
  auto saved = co_await rt::spawn_blocking(std::move(store_and_save));
  if (!saved) co_return std::unexpected(saved.error().text);

  if (auto symbol = co_await copy_symbol(*state)) {
    const bool connected = co_await is_connected(*state);
    if (connected) {
      auto r = co_await connect_inner(app, state, std::move(*symbol));
      if (!r) co_return std::unexpected(r.error());
    }
  }
  co_return kNull;
}

Outcome cmd_close_window(Invocation inv) {
  constexpr std::string_view name = "close_window";
  ORVANTA_TRY_ARG(window, calling_window(inv, name));
  ORVANTA_ARGS(args, name);
  ORVANTA_NO_OTHER_KEYS(args);

  // The connection is left running: closing the window ends the program.
  if (auto r = window->close(); !r) co_return std::unexpected(r.error().text);
  co_return kNull;
}

#undef ORVANTA_TRY_ARG
#undef ORVANTA_ARGS
#undef ORVANTA_NO_OTHER_KEYS

using Command = Outcome (*)(Invocation);

// Compared in this order; `get_version`, last, is answered on the caller's thread.
constexpr std::array<std::pair<std::string_view, Command>, 10> kCommands{{
    {"connect", &cmd_connect},
    {"disconnect", &cmd_disconnect},
    {"set_depth", &cmd_set_depth},
    {"set_stats_visible", &cmd_set_stats_visible},
    {"set_always_on_top", &cmd_set_always_on_top},
    {"set_luld_enabled", &cmd_set_luld_enabled},
    {"get_state", &cmd_get_state},
    {"get_settings", &cmd_get_settings},
    {"save_settings", &cmd_save_settings},
    {"close_window", &cmd_close_window},
}};
constexpr std::string_view kGetVersion = "get_version";

// Answers exactly once; a task ended before it answered (the run time shutting down) still
// settles the page's promise.
class Answer {
 public:
  explicit Answer(std::function<void(CommandResult)> respond) : respond_(std::move(respond)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (respond_) respond_(std::unexpected(std::string("the command did not complete")));
  }
  void operator()(CommandResult r) {
    if (auto f = std::exchange(respond_, nullptr)) f(std::move(r));
  }

 private:
  std::function<void(CommandResult)> respond_;
};

rt::Awaitable<void> run_command(Command command, Invocation inv) {
  Answer answer(std::move(inv.respond));
  auto result = co_await command(std::move(inv));
  answer(std::move(result));
}

}  // namespace

CommandHandler command_handler() {
  return [](std::string_view name, Invocation& invocation) -> bool {
    for (const auto& [command_name, command] : kCommands) {
      if (name != command_name) continue;
      // Not awaited and no handle kept: the task answers the page itself.
      rt::spawn(rt::Runtime::current().executor(), run_command(command, std::move(invocation)));
      return true;
    }
    if (name == kGetVersion) {
      invocation.respond(json(std::string(orvanta::build_stamp())).dump());
      return true;
    }
    return false;
  };
}

}  // namespace orvanta_gui
