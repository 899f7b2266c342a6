#include "platform/pulse/pulse_connection.hpp"

#include <pulse/error.h>
#include <pulse/rtclock.h>

#include <mutex>


namespace vantorell::pulse {

namespace {

constexpr const char* kClientName = "Vantorell";

// A one-shot timer on the loop that wakes the waiting thread when it fires.
struct Deadline {
  const Connection* connection = nullptr;
  bool passed = false;
};

// The loop's callbacks here only set a flag and signal the loop: nothing in
// them can throw, so they need no guard and have nothing to log.
void on_deadline(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
                 void* userdata) noexcept {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->passed = true;
  deadline->connection->wake();
}

void on_operation_state(pa_operation* /*operation*/, void* userdata) noexcept {
  static_cast<const Connection*>(userdata)->wake();
}

// The process's connection. Its mutex orders the opens, so two first uses at
// once make one connection; it is taken before, never after, a loop lock.
struct SharedConnection {
  std::mutex mutex;
  std::shared_ptr<Connection> current;
};

SharedConnection& shared_connection() {
  static SharedConnection shared;
  return shared;
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::open() {
  SharedConnection& shared = shared_connection();
  const std::lock_guard guard(shared.mutex);
  if (shared.current && shared.current->usable()) {
    return shared.current;
  }
  // A failed connection is let go here; whoever still holds it keeps it
  // until they are done with it.
  shared.current.reset();
  std::shared_ptr<Connection> connection(new Connection());
  if (auto status = connection->connect(); !status) {
    return status.error();
  }
  shared.current = connection;
  return connection;
}

bool Connection::usable() const {
  auto held = lock();
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

Status Connection::connect() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) {
    return make_error("cannot create the PulseAudio main loop");
  }
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
  if (context_ == nullptr) {
    return make_error("cannot create a PulseAudio context");
  }
  pa_context_set_state_callback(context_, &Connection::on_context_state, this);
  if (pa_threaded_mainloop_start(loop_) < 0) {
    return make_error("cannot start the PulseAudio main loop");
  }
  loop_running_ = true;

  auto held = lock();
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return make_error("cannot connect to the PulseAudio server: " + last_error());
  }
  const bool ready = wait_until(
      [this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, kRequestTimeout);
  if (!ready) {
    const bool failed = context_failed();
    return make_error("cannot connect to the PulseAudio server: " +
                      (failed ? last_error() : std::string("timed out")));
  }
  return {};
}

Connection::~Connection() {
  if (loop_ == nullptr) {
    return;
  }
  if (context_ != nullptr && loop_running_) {
    auto held = lock();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  // Joins the loop thread; safe because no callback ever owns a share of a
  // Connection, so the last share is never released on the loop thread.
  if (loop_running_) {
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_ != nullptr) {
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_free(loop_);
}

std::string Connection::last_error() const { return pa_strerror(pa_context_errno(context_)); }

bool Connection::context_failed() const {
  return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

bool Connection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) {
    return true;
  }
  Deadline deadline{this, false};
  const auto micros = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  pa_time_event* timer =
      pa_context_rttime_new(context_, pa_rtclock_now() + micros, &on_deadline, &deadline);
  bool result = false;
  while (true) {
    if (done()) {
      result = true;
      break;
    }
    if (deadline.passed || context_failed() || timer == nullptr) {
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  if (timer != nullptr) {
    pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  }
  return result;
}

bool Connection::finish(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (operation == nullptr) {
    return false;
  }
  pa_operation_set_state_callback(operation, &on_operation_state, this);
  const bool completed = wait_until(
      [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  const bool done = completed && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    pa_operation_cancel(operation);
  }
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return done;
}

void Connection::on_context_state(pa_context* /*context*/, void* self) noexcept {
  static_cast<Connection*>(self)->wake();
}

}  // namespace vantorell::pulse
