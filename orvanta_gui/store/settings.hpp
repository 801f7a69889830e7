#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/error.hpp"

namespace orvanta_gui {

/// The connection settings in memory (held in the application state).
struct AppSettings {
  /// remote is the relay's WebSocket URL.
  std::string remote;
  std::optional<std::string> api_key;
  /// protocol is "ws", "quic" or "quic-tunnel"; any other text selects the WebSocket.
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  /// tunnel_ibkr_host is the broker gateway's host and port behind the tunnel.
  std::string tunnel_ibkr_host;

  bool operator==(const AppSettings&) const = default;
};

/// The record kept in the settings file; an absent field means nothing is saved for it.
struct SavedSettings {
  std::optional<std::string> remote;
  std::optional<std::string> api_key;
  std::optional<std::string> protocol;
  std::optional<std::string> quic_url;
  std::optional<std::uint64_t> depth;
  std::optional<std::string> tunnel_quic_url;
  std::optional<std::string> tunnel_ibkr_host;

  bool operator==(const SavedSettings&) const = default;

  /// <config dir>/orvanta-gui/settings.json, where the config dir is XDG_CONFIG_HOME when it is
  /// absolute, else the home directory's ".config" (HOME when set and non-empty, else the
  /// password database). Nothing when there is no home directory. Touches no file.
  static std::optional<std::filesystem::path> config_path();

  /// $HOME/.config/velquist/orvanta-gui.json, read only when the main file does not exist.
  static std::optional<std::filesystem::path> legacy_path();

  /// Reads the main file (or the legacy one when the main file is missing). Never fails: an
  /// absent or unusable file (not a regular file, larger than 1 MiB, unreadable, not a fitting
  /// JSON object) gives every field absent and is left as it is; the read never blocks. A
  /// non-empty key found in the file is moved to the secret store; the file is rewritten
  /// without it only once the store is seen to hold it. The returned record never holds a key.
  static SavedSettings load();

  /// Replaces the content of config_path() (directories created as needed; through a symbolic
  /// link, its target) with `record`, all or nothing: a new owner-only file is written beside it,
  /// flushed and renamed over it. "api_key" is written as null, except that a key the file holds
  /// and the secret store has not taken is kept. On failure the old file is as it was.
  static orvanta::Result<void> save(const SavedSettings& record);

  /// One load-change-save sequence under the process-wide settings lock, so that overlapping
  /// sequences (the depth and the connection settings) never lose each other's change.
  /// `change` must not call load, save or update itself. Returns the save's result.
  static orvanta::Result<void> update(const std::function<void(SavedSettings&)>& change);
};

/// The file's text for `record`: the seven keys in order, two-blank indent, no final line feed,
/// "api_key" null. Fails only when a text is not valid UTF-8.
orvanta::Result<std::string> render_settings(const SavedSettings& record);

/// The record in `text`, or nothing when the text is not a fitting JSON object (invalid JSON,
/// trailing characters, a repeated key, a value of the wrong type, a depth that is not an
/// unsigned 64-bit integer). Unknown keys are skipped; null means absent. The key is kept.
std::optional<SavedSettings> parse_settings(std::string_view text);

}  // namespace orvanta_gui
