/*
 * Fills one shell::Config from the build's constants and the page's assets and policies. The
 * window is created under kWindowLabel, the same label the core looks up to retitle it.
 */
#include "config/app_config.hpp"
#include "config/page_assets.hpp"
#include "core/app_handle.hpp"
#include "core/events.hpp"

namespace orvanta_gui::config {

shell::Config shell_config() {
  shell::Config c;
  c.product_name = kProductName;
  c.identifier = kIdentifier;
  // The fields are positional: label, title, width, height, then the minimum width and height.
  c.window = {std::string(orvanta_gui::kWindowLabel), std::string(kWindowTitle), kWindowWidth, kWindowHeight,
              kWindowMinWidth, kWindowMinHeight};
  c.scheme = kScheme;
  c.default_document = kDefaultDocument;
  c.files = page_files();
  c.content_security_policy = content_security_policy();
  c.page_object_script = page_object_script();
  // Only the latest ladder matters to a page that starts listening.
  c.superseding_events = {std::string(event::kDepthUpdate)};
  c.icon_rgba = window_icon_rgba();
  c.icon_size = kIconSize;
  return c;
}

}  // namespace orvanta_gui::config
