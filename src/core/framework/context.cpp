/*
 * Assembles the program's fixed configuration from constants, the icons and the asset tables. The
 * start-up variant does this on a separate thread with a larger stack and passes the outcome back
 * through a ContextJob on the caller's stack. That job must outlive the thread's work, so the
 * caller has to wait before reading it.
 */
#include "core/framework/context.hpp"

#include <exception>
#include <optional>
#include <string>

#include "core/os/os.hpp"

namespace vantorell::framework {

// Designated initializers must keep the order in which the structs declare their members.
AppContext build_app_context() {
  return AppContext{
      .product_name = kProductName,
      .version = kVersion,
      .identifier = kIdentifier,
      .description = kDescription,
      .overlay =
          WindowConfig{
              .label = "overlay",
              .page = "index.html",
              .title = kProductName,
              .width = 400,
              .height = 620,
              .x = 20,
              .y = 80,
              .skip_taskbar = true,
              .resizable = true,
              .decorations = false,
              .always_on_top = true,
              .transparent = true,
              .drag_drop_handler = false,
          },
      .tray = TrayConfig{.id = "main", .menu_on_left_click = true},
      .window_icon = default_window_icon(),
      .tray_icon = tray_icon(),
      .assets = asset_table(),
      .script_digests = script_digests(),
  };
}

namespace {

// The failure text below spells this size out as 8MiB, so change both together.
constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "app-context";

struct ContextJob {
  std::optional<AppContext> context;
  std::string failure;
};

// Exceptions are turned into text here because one that escaped a thread's entry function would
// terminate the program without a report.
void build_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_app_context();
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown error";
  }
}

}  // namespace

AppContext build_app_context_on_own_thread(void (*report)(std::string_view line)) {
  ContextJob job;
  if (!os::run_on_thread_with_stack(kContextThreadStackBytes, kContextThreadName, build_context_job, &job)) {
    report("unable to create thread with 8MiB stack");
    os::end_process(kContextFailureExitCode);
  }
  // The context decides, not the failure text, since what() may be empty.
  if (!job.context) {
    report("the generated application context failed during its creation: " + job.failure);
    os::end_process(kContextFailureExitCode);
  }
  return *job.context;
}

}  // namespace vantorell::framework
