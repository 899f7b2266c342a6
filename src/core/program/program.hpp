#pragma once
// What runs for one program: its audio backend, the runtime's two pools,
// the device scan and the session. Each entry point (the window, the
// command harness, the fuzz target, a test) makes one and hands it to its
// command handler; nothing of it is process-wide, so two programs can run
// side by side in one process.
#include <atomic>
#include <memory>

#include "core/audio/endpoints.hpp"
#include "core/audio/probe.hpp"
#include "core/runtime.hpp"
#include "core/session/session.hpp"
#include "core/upload/upload.hpp"

namespace vantorell {

class Program {
 public:
  // A null backend stands for a program without sound ("no audio backend").
  explicit Program(std::shared_ptr<audio::Backend> backend);
  // Stops what still runs, then waits for the pools' threads.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  audio::Backend& backend() { return *backend_; }
  Pools& pools() { return pools_; }
  audio::DeviceScan& scan() { return scan_; }
  session::Session& session() { return session_; }
  // Set while a `scan_audio_devices` call probes: one runs at a time.
  std::atomic<bool>& level_scan_running() { return level_scan_running_; }
  // The bound on each upload's request; a test may shorten it.
  upload::TimeLimit& upload_time_limit() { return upload_time_limit_; }

  // The program's end in one call: the session (its capture ends and its
  // recording is completed; a connection held or under way is dropped),
  // the device scan, then the pools, whose queued work is dropped once the
  // handlers running return. Commands still under way are not answered.
  // Any thread but a pool's; more than once does nothing more.
  void stop();

 private:
  // In this order: the session and the scan use the backend and the pools,
  // so they end first.
  std::shared_ptr<audio::Backend> backend_;
  Pools pools_;
  audio::DeviceScan scan_;
  session::Session session_;
  upload::TimeLimit upload_time_limit_;
  std::atomic<bool> level_scan_running_{false};
};

}  // namespace vantorell
