#pragma once
// The question the user answers before the page may read a file it named:
// a modal GTK message dialog on the window that names the path. Main
// thread only.
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace vantorell::gtk {

// Shows the question and returns at once; the main loop keeps running (the
// window, the tray, events) while it is open. `answer` runs on the main
// thread: true for "Attach", false for "Cancel", Escape, closing the dialog
// or its window going away; once more with false when the dialog goes after
// an answer, which App::ask_to_read_file ignores. `parent` may be null.
void ask_user_to_read_file(GtkWindow* parent, const std::string& path, std::function<void(bool allowed)> answer);

}  // namespace vantorell::gtk
