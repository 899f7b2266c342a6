#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/process_clock.hpp"
#include "core/commands/dispatch.hpp"
#include "core/commands/recordings_list.hpp"
#include "core/framework/context.hpp"
#include "core/framework/ipc_trace.hpp"
#include "core/log/log.hpp"
#include "core/os/os.hpp"
#include "core/program/program.hpp"
#include "core/upload/upload.hpp"
#include "platform/linux/gtk_app.hpp"
#include "platform/pulse/pulse_backend.hpp"

namespace vantorell::app {

namespace {

constexpr int kUnrecoverableExitCode = 101;

// Before the application (and its logger) exists, only the console hears.
[[noreturn]] void fail_unrecoverably(std::string_view message) {
  log::write_console(message);
  os::end_process(kUnrecoverableExitCode);
}

void report_to_stderr(std::string_view line) { log::write_console(line); }

}  // namespace

void run() {
  const framework::AppContext context = framework::build_app_context_on_own_thread(report_to_stderr);

  g_set_prgname(std::string(framework::kLowerName).c_str());
  g_set_application_name(std::string(context.product_name).c_str());
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    fail_unrecoverably("error while running the application: cannot open the display");
  }
  // What runs for the window's commands; the process ends with it.
  Program program(pulse::make_backend());

  framework::set_process_clock(milliseconds_since_process_start);

  auto app = gtk::GtkApp::create(context);
  if (!app) fail_unrecoverably("error while running the application: " + app.error().text);
  commands::keep_recordings_list(program);
  app.value()->set_command_handler(commands::command_handler(program));
  const int exit_code = app.value()->run([&context](framework::App& ready) { return setup_app(ready, context); });
  // ffmpeg ends with the process; what it was writing would stay cut off.
  upload::remove_unfinished_copies();
  os::end_process(exit_code);
}

}  // namespace vantorell::app
