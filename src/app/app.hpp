#pragma once
// The program's life from its entry to its exit.
#include "core/framework/app.hpp"
#include "core/result.hpp"

namespace vantorell::app {

// Builds the application context on a thread of its own, creates the GTK
// application, runs setup_app and the event loop; the process ends with the
// loop's exit code.
[[noreturn]] void run();

// Creates the window "overlay" and gives the tray icon "main" its menu and
// handlers. Run once on the main thread when the event loop is ready.
Status setup_app(framework::App& app, const framework::AppContext& context);

}  // namespace vantorell::app
