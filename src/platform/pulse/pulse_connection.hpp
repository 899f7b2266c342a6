#pragma once
// The connection to the PulseAudio server: a threaded main loop and the
// context it drives.
//
// Locking: every pa_context / pa_stream / pa_operation call on a connection
// must be made with its loop lock held (Connection::lock()), from any thread
// except the loop's own. Callbacks run on the loop thread with that lock
// already held; they must not take it again and must never block, and no
// exception may leave them (one that can throw catches at its own boundary
// and hands the failure to the thread it works for, which logs it).
//
// The process has one connection, shared by everything that talks to the
// server: the capture streams, the probes, the listing and the speech
// playback. One client with one loop thread is what the server and the
// desktop's mixer expect of one program, and the callbacks of all streams
// are short, so sharing the loop costs nobody a wait worth counting. When
// the server goes away the connection fails for all of them at once, and the
// next open() connects afresh.
#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace vantorell::pulse {

// How long a request to the server may take before it counts as failed, so
// that no caller waits forever on a server that stopped answering.
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

class Connection {
 public:
  // Holds the loop lock for its lifetime.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // The process's connection to the server that the environment names
  // (PULSE_SERVER, else the socket under XDG_RUNTIME_DIR), made on first use
  // and made again when the one before has failed (the server went away).
  // Never starts a server. A failed connection stays alive, failed, while
  // its holders keep it; they see their streams fail.
  static Result<std::shared_ptr<Connection>> open();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // No lock needed; the result must be kept only while it is alive.
  [[nodiscard]] Lock lock() const { return Lock(loop_); }

  // Lock held.
  pa_context* context() const { return context_; }
  // Lock held: the server's text for the context's last error.
  std::string last_error() const;

  // Lock held. Sleeps until `done()` holds, the context fails or `timeout`
  // passes; true exactly when `done()` holds.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Lock held. Waits for a request to finish and releases it; a request still
  // running after `timeout` is cancelled, so its callback never runs later.
  // True when it ran to completion.
  bool finish(pa_operation* operation, std::chrono::milliseconds timeout = kRequestTimeout);

  // Loop thread (inside callbacks) or lock held: wakes every wait_until.
  void wake() const noexcept { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;
  Status connect();
  bool context_failed() const;
  // No lock needed: still connected and ready for requests.
  bool usable() const;
  static void on_context_state(pa_context* context, void* self) noexcept;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool loop_running_ = false;
};

}  // namespace vantorell::pulse
