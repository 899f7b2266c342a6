#pragma once
// GLib's log output (GTK's, WebKit's and the tray library's warnings among
// it) through the program's logger, so that it reaches the day's file as
// well, with its line breaks marked like every other line.
#include "core/log/log.hpp"

namespace vantorell::gtk {

// From now on GLib's messages go to `logger` as "[gtk] DOMAIN-LEVEL: text"
// lines; nullptr hands them back to GLib's standard streams. Messages GLib
// would drop (debug and info, unless G_MESSAGES_DEBUG names their domain)
// stay dropped, and a fatal message still ends the process after it is
// written. Any thread.
void route_glib_log_to(log::LoggerPtr logger);

}  // namespace vantorell::gtk
