/*
 * Turns the command line into Args with CLI11. Numeric options are read as text, checked during
 * parsing by a validator built on parse_decimal, and converted once parsing succeeds. Texts that
 * may be absent become optionals only when the option was given. Flags written with '=' are
 * rejected before CLI11 sees them. Help, version and parse errors come back as CommandLineError
 * kinds instead of exceptions.
 */
#include "orvanta/config.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include "orvanta/build_info.hpp"

namespace orvanta {
namespace {

// CLI11 converts integers with strtoull/strtoll in base 0: "-1" wraps to 2^64-1, "010" is
// octal and "0x10" hex. Numbers are therefore taken as text and converted here, decimal only.
template <class T>
bool parse_decimal(std::string_view text, T& out) {
  // One leading '+' is dropped because from_chars rejects it, so "++1" still fails; a '-' is
  // refused for unsigned types. Examples: "+8" gives 8, "010" gives 10, "0x10" stops at x and
  // fails, and "70000" for uint16_t is out of range and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.front() == '-' && !std::numeric_limits<T>::is_signed)) return false;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow and leftover characters both fail, and out keeps its old value on any failure.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// The overload is chosen by the type of T{} in add_number's message.
const char* type_label(std::int32_t) { return "a signed 32-bit number"; }
const char* type_label(std::uint16_t) { return "a number from 0 to 65535"; }
const char* type_label(std::uint64_t) { return "an unsigned 64-bit number"; }

// A numeric option kept as text in `raw`, checked by parse_decimal at parse time.
template <class T>
CLI::Option* add_number(CLI::App& app, const std::string& name, const std::string& value_name,
                        const std::string& help, std::string& raw) {
  // The raw text is what gets stored; the validator parses into a throwaway only to decide
  // acceptance. An empty return means valid, while --port -1 yields "'-1' is not a number from 0
  // to 65535".
  auto* opt = app.add_option(name, raw, help)->type_name(value_name);
  opt->check(CLI::Validator(
      [](std::string& text) -> std::string {
        T ignored{};
        if (parse_decimal(text, ignored)) return {};
        return "'" + text + "' is not " + type_label(T{});
      },
      "", ""));
  return opt;
}

}  // namespace

// Both defaults are built from relay_host(): the path /api/ws/l2 for WebSocket and port 4433 for
// QUIC.
std::string Args::default_remote() { return "wss://" + std::string(relay_host()) + "/api/ws/l2"; }

std::string Args::default_quic_url() { return "quic://" + std::string(relay_host()) + ":4433"; }

std::expected<Args, CommandLineError> Args::from_command_line(const std::vector<std::string>& args) {
  Args a;
  CLI::App app("Level II market depth viewer", "orvanta");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "orvanta " + std::string(build_stamp()), "Print version");
  // A single-valued option given twice keeps the last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Options whose Args field is optional or numeric bind to these texts first; the rest bind
  // straight into a.
  std::string symbol, host, port, client_id, ibkr_rows, depth, api_key, tunnel_ibkr_host;
  auto* o_symbol = app.add_option("symbol", symbol,
                                  "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
                       ->type_name("SYMBOL");
  auto* o_host = app.add_option("--host", host, "IBKR host (only needed for direct/quic-tunnel modes)")
                     ->type_name("HOST");
  auto* o_port = add_number<std::uint16_t>(app, "--port", "PORT",
                                           "IBKR port (only needed for direct/quic-tunnel modes)", port);
  // The shown default comes from a default-constructed Args, since the bound text itself starts
  // empty.
  auto* o_client_id = add_number<std::int32_t>(app, "--client-id", "CLIENT_ID", "IBKR client ID", client_id)
                          ->default_str(std::to_string(a.client_id));
  auto* o_ibkr_rows = add_number<std::int32_t>(app, "--ibkr-rows", "IBKR_ROWS",
                                               "Number of depth rows to request from IBKR", ibkr_rows)
                          ->default_str(std::to_string(a.ibkr_rows));
  auto* o_depth = add_number<std::uint64_t>(app, "--depth", "DEPTH",
                                            "Initial display depth (runtime-adjustable with +/- keys)", depth)
                      ->default_str(std::to_string(a.depth));
  app.add_flag("--luld-enabled", a.luld_enabled, "Enable LULD price band display on startup");
  app.add_flag("--chart", a.chart, "Enable price chart on startup");
  app.add_option("--remote", a.remote, "Remote WebSocket URL for L2 relay")
      ->type_name("REMOTE")
      ->capture_default_str();
  auto* o_api_key =
      app.add_option("--api-key", api_key,
                     "API key for velquist-api WebSocket endpoints (LULD and remote L2) Can also embed in "
                     "the URL as ?api_key=<key>")
          ->type_name("API_KEY");
  app.add_flag("--direct", a.direct,
               "Connect directly to IBKR TWS/Gateway instead of via the velquist-api relay. Use this "
               "when the relay is unavailable");
  app.add_option("--quic-url", a.quic_url, "QUIC URL for L2 relay (quic://host:port)")
      ->type_name("QUIC_URL")
      ->capture_default_str();
  app.add_option("--protocol", a.protocol,
                 "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)")
      ->type_name("PROTOCOL")
      ->capture_default_str();
  app.add_option("--tunnel-quic-url", a.tunnel_quic_url,
                 "QUIC URL for tunnel transport (quic://host:port) — used only with --protocol quic-tunnel")
      ->type_name("TUNNEL_QUIC_URL")
      ->capture_default_str();
  auto* o_tunnel_ibkr_host =
      app.add_option("--tunnel-ibkr-host", tunnel_ibkr_host,
                     "Backend IBKR host for tunnel (e.g. ibkr-gateway.example.com:4001) — required for "
                     "--protocol quic-tunnel")
          ->type_name("TUNNEL_IBKR_HOST");
  app.add_option("--log-level", a.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL")
      ->capture_default_str();
  app.add_option("--log-file", a.log_file, "Log file path")->type_name("LOG_FILE")->capture_default_str();

  // CLI11 lets "--chart=true" through even with flag overrides disabled; a flag takes no value.
  for (const std::string& arg : args) {
    // Everything after "--" is positional, so the flag scan stops there.
    if (arg == "--") break;
    for (std::string_view flag : {"--luld-enabled=", "--chart=", "--direct="}) {
      if (arg.starts_with(flag)) {
        // Drops the '=' for the message, giving for example "--chart: flag takes no value".
        flag.remove_suffix(1);
        return std::unexpected(
            CommandLineError{CommandLineError::Kind::Invalid, std::string(flag) + ": flag takes no value"});
      }
    }
  }
  // CLI11 consumes the vector from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // parse throws for help, version and every parse failure; each becomes its own error kind, with
  // the text to show.
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineError{CommandLineError::Kind::HelpRequested, app.help()});
  } catch (const CLI::CallForVersion& e) {
    return std::unexpected(CommandLineError{CommandLineError::Kind::VersionRequested, e.what()});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(CommandLineError{CommandLineError::Kind::Invalid, e.what()});
  }

  // Presence is decided by the option's count, not its contents: --host "" gives an empty host,
  // not none. The text is moved out, so each variable is used once.
  auto text_if_given = [](CLI::Option* o, std::string& v) -> std::optional<std::string> {
    if (o->count() == 0) return std::nullopt;
    return std::move(v);
  };
  a.symbol = text_if_given(o_symbol, symbol);
  a.host = text_if_given(o_host, host);
  a.api_key = text_if_given(o_api_key, api_key);
  a.tunnel_ibkr_host = text_if_given(o_tunnel_ibkr_host, tunnel_ibkr_host);
  // The validators above accepted these texts, so the conversions cannot fail here.
  if (o_port->count() > 0) {
    std::uint16_t p{};
    parse_decimal(port, p);
    a.port = p;
  }
  // When an option was not given, the default in a stays.
  if (o_client_id->count() > 0) parse_decimal(client_id, a.client_id);
  if (o_ibkr_rows->count() > 0) parse_decimal(ibkr_rows, a.ibkr_rows);
  if (o_depth->count() > 0) parse_decimal(depth, a.depth);
  return a;
}

// argv[0], the program name, is left out.
std::expected<Args, CommandLineError> Args::from_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return from_command_line(args);
}

}  // namespace orvanta
