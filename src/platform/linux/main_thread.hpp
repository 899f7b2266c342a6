#pragma once
// GTK and WebKit objects may only be touched on the thread that runs the
// default main context. Everything that arrives from worker threads (events,
// command answers, exit requests) goes through here.
#include <functional>

namespace vantorell::gtk {

// Runs `task` on the GTK main thread at the next turn of the event loop,
// even when called there: tasks run in the order they were queued, so an
// event emitted before a command's answer reaches the page before it.
// `task` must not throw: the application's dispatch() wraps each task in
// the guard that logs its failure.
void run_on_main_thread(std::function<void()> task);

}  // namespace vantorell::gtk
