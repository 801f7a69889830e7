#pragma once

// What the build generates from the page files (orvanta_gui/tools/embed_page.cpp).

#include <cstddef>
#include <span>
#include <string_view>

#include "config/app_config.hpp"
#include "shell.hpp"

namespace orvanta_gui::config {

inline constexpr std::size_t kIconRgbaBytes = static_cast<std::size_t>(kIconSize) * kIconSize * 4;

/// "/index.html", "/main.js" and "/styles.css", Brotli-compressed.
std::span<const shell::PageFile> page_files();

/// The configured policy with a script-src holding 'self' and the 'sha256-' sources of
/// main.js, of index.html's inline script and of the shell's page-object script.
std::string_view content_security_policy();

/// The shell's page object, injected at document start.
std::string_view page_object_script();

/// The window icon, 32 x 32 RGBA.
std::span<const unsigned char, kIconRgbaBytes> window_icon_rgba();

}  // namespace orvanta_gui::config

namespace orvanta_gui::config {

/// The shell's configuration: the constants of app_config.hpp and the generated assets.
shell::Config shell_config();

}  // namespace orvanta_gui::config
