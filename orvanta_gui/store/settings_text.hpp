#pragma once

// The settings file's text and its record, apart from the file and the secret store so that the
// reading can be fuzzed on its own.

#include <optional>
#include <string>

#include "store/settings.hpp"

namespace orvanta_gui {

/// What render_settings writes, or nothing when a text is not valid UTF-8. "api_key" is null
/// unless `kept_key` is given: a key from the file that the secret store has not taken yet,
/// which must not be lost. The record's own `api_key` is never written.
std::optional<std::string> settings_text(const SavedSettings& record,
                                         const std::optional<std::string>& kept_key = std::nullopt);

}  // namespace orvanta_gui
