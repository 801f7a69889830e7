#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvanta_gui {

/// The one secret-store item holding the API key: looked up by these two names.
inline constexpr const char* kKeyringService = "velquist-orvanta-gui";
inline constexpr const char* kKeyringAccount = "api-key";

/// How long one secret-store call may take before it is given up. GDBus would otherwise wait
/// 25 s on a Secret Service that is activated but never answers, with the caller blocked.
inline constexpr std::chrono::milliseconds kKeyringTimeout{3000};

/// Stores `value` as the item's secret and tells whether the store reported success. Callers
/// that only save ignore the result; moving a key out of the settings file needs it.
bool keyring_set(const std::string& value);

/// The item's secret (an empty text included), or nothing on any failure.
std::optional<std::string> keyring_get();

/// Removes the item. Every failure is ignored.
void keyring_delete();

}  // namespace orvanta_gui
