#include "platform/linux/main_thread.hpp"

#include <glib.h>

#include <memory>
#include <utility>

#include "core/log/guard.hpp"

namespace vantorell::gtk {

namespace {

gboolean run_task_once(gpointer data) {
  (void)log::run_guarded("[gtk] main-thread task", [data] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  (void)log::run_guarded("[gtk] releasing a main-thread task",
                               [data] { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

void run_on_main_thread(std::function<void()> task) {
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, owned.release(), delete_task);
}

}  // namespace vantorell::gtk
