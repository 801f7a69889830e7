#include "app/glib_log.hpp"

#include <cstring>
#include <string_view>

#include <glib.h>

#include "orvanta/log/log.hpp"

namespace orvanta_gui {
namespace {

orvanta::log::Level level_of(GLogLevelFlags flags) {
  using orvanta::log::Level;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::info;
  return Level::debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  using orvanta::log::Level;
  const auto level = level_of(flags);
  if (!orvanta::log::enabled(level)) return G_LOG_WRITER_HANDLED;
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n; ++i) {
    const auto* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    const std::size_t len = fields[i].length < 0 ? std::strlen(value) : static_cast<std::size_t>(fields[i].length);
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = {value, len};
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = {value, len};
  }
  // The secret-store client reports every failed call itself (at INFO: "Remote error from
  // secret service: ..."), though a failed call only means no stored key: its records below
  // WARN are its own business.
  if (domain == "libsecret" && level != Level::warn && level != Level::error) return G_LOG_WRITER_HANDLED;
  orvanta::log::write(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace orvanta_gui
