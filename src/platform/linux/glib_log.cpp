#include "platform/linux/glib_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vantorell::gtk {

namespace {

std::mutex& route_mutex() {
  static std::mutex mutex;
  return mutex;
}

log::LoggerPtr& routed_logger() {
  static log::LoggerPtr logger;
  return logger;
}

log::LoggerPtr current_logger() {
  const std::lock_guard lock(route_mutex());
  return routed_logger();
}

// GLib's own names for the levels, as its standard output shows them.
std::string_view level_name(GLogLevelFlags level) {
  if ((level & G_LOG_LEVEL_ERROR) != 0) return "ERROR";
  if ((level & G_LOG_LEVEL_CRITICAL) != 0) return "CRITICAL";
  if ((level & G_LOG_LEVEL_WARNING) != 0) return "WARNING";
  if ((level & G_LOG_LEVEL_MESSAGE) != 0) return "Message";
  if ((level & G_LOG_LEVEL_INFO) != 0) return "INFO";
  if ((level & G_LOG_LEVEL_DEBUG) != 0) return "DEBUG";
  return "LOG";
}

// A field's value as text: GLib gives strings with a length of -1.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* chars = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(chars) : std::string_view(chars, static_cast<std::size_t>(field.length));
}

std::string glib_line(GLogLevelFlags level, const GLogField* fields, gsize n_fields) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key != nullptr ? fields[i].key : "";
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    if (key == "MESSAGE") message = field_text(fields[i]);
  }
  std::string line = "[gtk] ";
  if (!domain.empty()) (line += domain) += '-';
  ((line += level_name(level)) += ": ") += message;
  return line;
}

const char* domain_of(const GLogField* fields, gsize n_fields) {
  for (gsize i = 0; i < n_fields; ++i) {
    if (fields[i].key != nullptr && std::string_view(fields[i].key) == "GLIB_DOMAIN" && fields[i].length < 0) {
      return static_cast<const char*>(fields[i].value);
    }
  }
  return nullptr;
}

// A message the logger itself causes (it emits an event, which may warn)
// goes to the standard streams rather than round again.
thread_local bool writing = false;

GLogWriterOutput write_to_logger(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                 gpointer /*user_data*/) {
  if (g_log_writer_default_would_drop(level, domain_of(fields, n_fields))) return G_LOG_WRITER_HANDLED;
  const log::LoggerPtr logger = current_logger();
  if (logger == nullptr || writing) return g_log_writer_standard_streams(level, fields, n_fields, nullptr);
  writing = true;
  try {
    logger->write(glib_line(level, fields, n_fields));
  } catch (...) {
    // The logger never fails; building the line may, without memory.
  }
  writing = false;
  // GLib ends the process after this for a fatal message, as it would
  // after its own writer.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log_to(log::LoggerPtr logger) {
  {
    const std::lock_guard lock(route_mutex());
    routed_logger() = std::move(logger);
  }
  // GLib takes a writer once per process; later calls only change where it
  // writes to.
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(write_to_logger, nullptr, nullptr); });
}

}  // namespace vantorell::gtk
