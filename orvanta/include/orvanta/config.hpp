#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {

/// Why `Args::from_command_line` gave no record.
struct CommandLineError {
  enum class Kind {
    /// -h/--help was given; `text` is the rendered help.
    HelpRequested,
    /// -V/--version was given; `text` is "orvanta " + the build stamp.
    VersionRequested,
    /// Any other problem; `text` is the parser's message.
    Invalid,
  };
  Kind kind;
  std::string text;
};

/// The command-line settings. A default-constructed record holds every default (the same as
/// `Args::defaults()`); the three relay URLs are made from the build's relay host.
struct Args {
  /// symbol is the first positional argument, unchanged (start-up trims and upper-cases it).
  std::optional<std::string> symbol;
  /// host is the broker's host (direct and tunnel modes).
  std::optional<std::string> host;
  /// port is the broker's port (direct and tunnel modes).
  std::optional<std::uint16_t> port;
  std::int32_t client_id = 1100;
  /// ibkr_rows is the number of depth rows asked of the broker.
  std::int32_t ibkr_rows = 10;
  /// depth is the initial display depth; no lower bound is applied here.
  std::uint64_t depth = 10;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote = default_remote();
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url = default_quic_url();
  std::string protocol = "quic";
  std::string tunnel_quic_url = default_quic_url();
  std::optional<std::string> tunnel_ibkr_host;
  std::string log_level = "info";
  std::string log_file = "/tmp/orvanta-tui.log";

  /// The record with every default ("default" itself is a C++ keyword).
  static Args defaults() { return Args{}; }

  /// Parses `args` (the arguments after the program name). Prints nothing, never exits.
  static std::expected<Args, CommandLineError> from_command_line(
      const std::vector<std::string>& args);
  /// Parses argv[1..argc).
  static std::expected<Args, CommandLineError> from_command_line(int argc,
                                                                        const char* const* argv);

  /// "wss://" + relay host + "/api/ws/l2".
  static std::string default_remote();
  /// "quic://" + relay host + ":4433" (relay and tunnel alike).
  static std::string default_quic_url();

  bool operator==(const Args&) const = default;
};

}  // namespace orvanta
