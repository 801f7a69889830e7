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
#include "core/symbol.hpp"
#include "orvanta/build_info.hpp"
#include "orvanta/json_text.hpp"
#include "orvanta/rt/blocking.hpp"
#include "orvanta/rt/runtime.hpp"
#include "store/secret_store.hpp"
#include "store/settings.hpp"

namespace orvanta_gui {

std::string to_json(const StatePayload& p) {
  nlohmann::ordered_json j;
  j["symbol"] = p.symbol ? nlohmann::ordered_json(*p.symbol) : nlohmann::ordered_json(nullptr);
  j["connected"] = p.connected;
  j["depth"] = p.depth;
  j["ibkr_rows"] = p.ibkr_rows;
  j["company_info"] = p.company_info ? nlohmann::ordered_json(*p.company_info) : nlohmann::ordered_json(nullptr);
  j["stats_visible"] = p.stats_visible;
  j["always_on_top"] = p.always_on_top;
  return orvanta::json_text(j);
}

std::string to_json(const SettingsPayload& p) {
  nlohmann::ordered_json j;
  j["remote"] = p.remote;
  j["api_key"] = p.api_key;
  j["protocol"] = p.protocol;
  j["quic_url"] = p.quic_url;
  j["tunnel_quic_url"] = p.tunnel_quic_url;
  j["tunnel_ibkr_host"] = p.tunnel_ibkr_host;
  return orvanta::json_text(j);
}

namespace {

namespace rt = orvanta::rt;
using json = nlohmann::json;
using Outcome = rt::Awaitable<CommandResult>;

constexpr std::uint64_t kMinDepth = 10;

const std::string kNull = "null";

// ---- what a command takes -------------------------------------------------------------------

// One invocation as its command takes it: the parts of the application it needs and its named
// arguments, each checked as it is taken. The first fault is kept and every later take gives a
// placeholder, so a command takes all it needs and then asks `fault()` once before it runs.
// The texts name the command, the key and the JSON types, never a value: an argument may be the
// API key.
class Call {
 public:
  Call(std::string_view command, const Invocation& inv) : command_(command), app_(inv.app), window_(inv.window) {
    args_ = json::parse(inv.args_json, nullptr, false);
    if (!args_.is_object()) {
      fault_ = "invalid args for command " + command_ + ": expected an object";
      args_ = json::object();
    }
  }

  AppHandlePtr app() {
    if (!app_) note("no application handle for command `" + command_ + "`");
    return app_;
  }

  /// The `AppState` registered at start-up.
  AppStatePtr state() {
    AppStatePtr state = app_ ? app_->managed().get<AppState>() : nullptr;
    if (!state) note("state not managed for command `" + command_ + "`");
    return state;
  }

  /// The window that invoked the command.
  std::shared_ptr<Window> window() {
    if (!window_) note("no calling window for command `" + command_ + "`");
    return window_;
  }

  std::string text(std::string_view key) {
    const json* v = find(key);
    if (v && !v->is_string()) note(wrong_type(key, "a string", *v));
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }

  std::uint64_t unsigned_integer(std::string_view key) {
    const json* v = find(key);
    if (v && !v->is_number_unsigned()) note(wrong_type(key, "an unsigned integer", *v));
    return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
  }

  bool boolean(std::string_view key) {
    const json* v = find(key);
    if (v && !v->is_boolean()) note(wrong_type(key, "a boolean", *v));
    return v && v->is_boolean() && v->get<bool>();
  }

  /// Only the rule every invocation meets, one object of arguments: for `get_version`, which
  /// takes none and never fails otherwise (keys it does not know are ignored, as they always were).
  const std::optional<std::string>& shape_fault() const { return fault_; }

  /// The first fault, else the first key the command did not take; nullopt when it may run.
  std::optional<std::string> fault() const {
    if (fault_) return fault_;
    for (const auto& [key, value] : args_.items()) {
      if (std::find(taken_.begin(), taken_.end(), key) == taken_.end()) {
        return "invalid args for command `" + command_ + "`: unexpected key `" + key + "`";
      }
    }
    return std::nullopt;
  }

 private:
  void note(std::string fault) {
    if (!fault_) fault_ = std::move(fault);
  }

  const json* find(std::string_view key) {
    taken_.emplace_back(key);
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
    note(prefix(key) + "missing required key `" + std::string(key) + "`");
    return nullptr;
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
  AppHandlePtr app_;
  std::shared_ptr<Window> window_;
  json args_;
  std::optional<std::string> fault_;
  std::vector<std::string> taken_;
};

std::uint64_t display_depth(std::uint64_t requested) { return std::max(requested, kMinDepth); }

rt::Awaitable<std::optional<std::string>> copy_symbol(AppState& state) {
  auto guard = co_await state.symbol.lock();
  co_return *guard;
}

rt::Awaitable<bool> is_connected(AppState& state) {
  auto guard = co_await state.connected.lock();
  co_return *guard;
}

// So that a changed setting takes effect at once: a full reconnect, only while connected. The
// two locks are taken one after the other, not together.
rt::Awaitable<orvanta::Result<void>> reconnect_if_connected(AppHandlePtr app, AppStatePtr state) {
  auto symbol = co_await copy_symbol(*state);
  if (!symbol) co_return orvanta::Result<void>{};
  const bool connected = co_await is_connected(*state);
  if (!connected) co_return orvanta::Result<void>{};
  auto reconnected = co_await connect_inner(std::move(app), std::move(state), std::move(*symbol));
  co_return reconnected;
}

CommandResult done(const orvanta::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text);
  return kNull;
}

// ---- the commands -------------------------------------------------------------------------

Outcome cmd_connect(Invocation inv) {
  Call call("connect", inv);
  auto app = call.app();
  auto state = call.state();
  const std::string raw_symbol = call.text("symbol");
  const std::uint64_t depth = call.unsigned_integer("depth");
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

  std::string symbol = clean_symbol(raw_symbol);
  if (symbol.empty()) co_return std::unexpected(std::string("Symbol cannot be empty"));
  {
    auto guard = co_await state->depth.lock();
    *guard = display_depth(depth);
  }
  auto connected = co_await connect_inner(app, state, std::move(symbol));
  co_return done(connected);
}

Outcome cmd_disconnect(Invocation inv) {
  Call call("disconnect", inv);
  auto app = call.app();
  auto state = call.state();
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

  // No connect lock: a disconnect must not wait for a connect that hangs on the network.
  co_await disconnect_inner(state);
  auto symbol = co_await copy_symbol(*state);
  std::int32_t rows = 0;
  {
    auto guard = co_await state->ibkr_rows.lock();
    rows = *guard;
  }
  (void)emit_connection_status(*app, ConnectionStatusPayload{false, std::move(symbol), rows, std::nullopt});
  if (auto window = app->get_window(kWindowLabel)) (void)window->set_title(idle_title());
  co_return kNull;
}

Outcome cmd_set_depth(Invocation inv) {
  Call call("set_depth", inv);
  auto state = call.state();
  const std::uint64_t depth = call.unsigned_integer("depth");
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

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
  Call call("set_stats_visible", inv);
  auto state = call.state();
  const bool visible = call.boolean("visible");
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

  auto guard = co_await state->stats_visible.lock();
  *guard = visible;
  co_return kNull;
}

Outcome cmd_set_always_on_top(Invocation inv) {
  Call call("set_always_on_top", inv);
  auto window = call.window();
  auto state = call.state();
  const bool enabled = call.boolean("enabled");
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

  {
    auto guard = co_await state->always_on_top.lock();
    *guard = enabled;
  }
  co_return done(window->set_always_on_top(enabled));
}

Outcome cmd_set_luld_enabled(Invocation inv) {
  Call call("set_luld_enabled", inv);
  auto app = call.app();
  auto state = call.state();
  const bool enabled = call.boolean("enabled");
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

  {
    auto guard = co_await state->luld_enabled.lock();
    *guard = enabled;
  }
  auto reconnected = co_await reconnect_if_connected(app, state);
  if (!reconnected) co_return std::unexpected(std::move(reconnected.error().text));
  // Turning it on is announced by the new connection's LULD task itself.
  if (!enabled) (void)emit_luld_connection_status(*app, false);
  co_return kNull;
}

Outcome cmd_get_state(Invocation inv) {
  Call call("get_state", inv);
  auto state = call.state();
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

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
  Call call("get_settings", inv);
  auto state = call.state();
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

  SettingsPayload payload;
  {
    auto s = co_await state->settings.lock();
    payload = SettingsPayload{s->remote,   s->api_key.value_or(""), s->protocol,
                              s->quic_url, s->tunnel_quic_url,      s->tunnel_ibkr_host};
  }
  co_return to_json(payload);
}

Outcome cmd_save_settings(Invocation inv) {
  Call call("save_settings", inv);
  auto app = call.app();
  auto state = call.state();
  const std::string remote = call.text("remote");
  std::string api_key = call.text("apiKey");
  const std::string protocol = call.text("protocol");
  const std::string quic_url = call.text("quicUrl");
  const std::string tunnel_quic_url = call.text("tunnelQuicUrl");
  const std::string tunnel_ibkr_host = call.text("tunnelIbkrHost");
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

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
  // The file first: its load moves a key the file still holds into the store, and the user's
  // choice of key, stored after it, must win over that older one.
  auto store_and_save = [key, fields = std::move(saved_fields)] {
    auto saved = SavedSettings::update([&fields](SavedSettings& s) {
      s.remote = fields.remote;
      s.api_key.reset();
      s.protocol = fields.protocol;
      s.quic_url = fields.quic_url;
      s.tunnel_quic_url = fields.tunnel_quic_url;
      s.tunnel_ibkr_host = fields.tunnel_ibkr_host;
    });
    if (key) {
      keyring_set(*key);
    } else {
      keyring_delete();
    }
    return saved;
  };
  auto saved = co_await rt::spawn_blocking(std::move(store_and_save));
  if (!saved) co_return std::unexpected(saved.error().text);
  auto reconnected = co_await reconnect_if_connected(app, state);
  co_return done(reconnected);
}

Outcome cmd_close_window(Invocation inv) {
  Call call("close_window", inv);
  auto window = call.window();
  if (auto fault = call.fault()) co_return std::unexpected(std::move(*fault));

  // The connection is left running: closing the window ends the program.
  co_return done(window->close());
}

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

CommandResult get_version(const Invocation& inv) {
  if (auto fault = Call(kGetVersion, inv).shape_fault()) return std::unexpected(std::move(*fault));
  return json(std::string(orvanta::build_stamp())).dump();
}

// Answers once the command has; a task ended before that (the run time shutting down) drops
// `respond` uncalled, and the shell answers the page for it.
rt::Awaitable<void> run_command(Command command, Invocation inv) {
  auto respond = std::move(inv.respond);
  respond(co_await command(std::move(inv)));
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
      invocation.respond(get_version(invocation));
      return true;
    }
    return false;
  };
}

}  // namespace orvanta_gui
