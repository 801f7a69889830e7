#pragma once

// The settings file's text and its record, apart from the file and the secret store so that the
// reading can be fuzzed on its own.

#include <optional>
#include <string>

#include "app/settings.hpp"

namespace orvanta_gui {

/// What render_settings writes, or nothing when a text is not valid UTF-8.
std::optional<std::string> settings_text(const SavedSettings& record);

}  // namespace orvanta_gui
