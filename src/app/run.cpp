#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/process_clock.hpp"
#include "core/commands/dispatch.hpp"
#include "core/framework/context.hpp"
#include "core/framework/ipc_trace.hpp"
#include "core/program/program.hpp"
#include "platform/linux/gtk_app.hpp"
#include "platform/pulse/pulse_backend.hpp"

namespace vantorell::app {

namespace {

// Building the context (configuration and permission tables) gets a larger
// stack than the main thread's.
constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "app-context";
constexpr int kUnrecoverableExitCode = 101;

// Ends the process at once: threads that still run (capture, scan, relay,
// upload) end with it rather than being stopped or joined.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

[[noreturn]] void fail_unrecoverably(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  end_process(kUnrecoverableExitCode);
}

struct ContextJob {
  std::optional<framework::AppContext> context;
  std::string failure;
};

void* build_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = framework::build_app_context();
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

framework::AppContext build_context_on_own_thread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) fail_unrecoverably("unable to create thread with 8MiB stack");
  pthread_t thread{};
  ContextJob job;
  const bool started = pthread_attr_setstacksize(&attributes, kContextThreadStackBytes) == 0 &&
                       pthread_create(&thread, &attributes, build_context_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) fail_unrecoverably("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, kContextThreadName);
  pthread_join(thread, nullptr);
  if (!job.context) {
    fail_unrecoverably(fmt::format(
        "the generated application context failed during its creation: {}", job.failure));
  }
  return *job.context;
}

}  // namespace

void run() {
  const framework::AppContext context = build_context_on_own_thread();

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
  app.value()->set_command_handler(commands::command_handler(program));
  end_process(app.value()->run([&context](framework::App& ready) { return setup_app(ready, context); }));
}

}  // namespace vantorell::app
