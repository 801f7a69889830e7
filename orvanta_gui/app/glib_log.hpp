#pragma once

namespace orvanta_gui {

/// Routes GLib's structured log records (libsecret, GTK, WebKit, ...) into the process logger
/// under its INFO limit; the record's log domain becomes the target. The secret-store client's
/// ("libsecret") records below WARN are dropped.
void route_glib_log();

}  // namespace orvanta_gui
