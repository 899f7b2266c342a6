#include "platform/linux/main_thread.hpp"

#include <glib.h>

#include <memory>
#include <utility>

namespace vantorell::gtk {

namespace {

// Noexcept: the tasks come guarded (see the header), and nothing may unwind
// into GLib's frames.
gboolean run_task_once(gpointer data) noexcept {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main_thread(std::function<void()> task) {
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, owned.release(), delete_task);
}

}  // namespace vantorell::gtk
