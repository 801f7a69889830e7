#pragma once

// The application's fixed configuration: names, the window and the content security policy.
// The page files, the script hashes and the window icon are generated at build time
// (page_assets.hpp).

#include <string_view>

namespace orvanta_gui::config {

inline constexpr std::string_view kProductName = "vqL2";
inline constexpr std::string_view kIdentifier = "com.velquist.orvanta";

inline constexpr std::string_view kWindowTitle = "vqL2";
inline constexpr int kWindowWidth = 760;
inline constexpr int kWindowHeight = 450;
inline constexpr int kWindowMinWidth = 500;
inline constexpr int kWindowMinHeight = 300;

/// The scheme the page is served under, and its default document.
inline constexpr std::string_view kScheme = "orvanta";
inline constexpr std::string_view kDefaultDocument = "/index.html";

/// The configured policy; the build adds a script-src with the hashes of the page's scripts
/// and of the script the shell injects.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

inline constexpr int kIconSize = 32;

}  // namespace orvanta_gui::config
