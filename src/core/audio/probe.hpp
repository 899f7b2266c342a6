#pragma once
// Level probes (how loud is an endpoint right now) and the device scan that
// repeats them round after round on a thread of its own.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"

namespace vantorell::audio {

inline constexpr int kProbeWaits = 30;

// Waits up to 30 x 100 ms for the first packet with a non-zero byte and
// returns its RMS; 0 on any failure or when only silence came.
float probe_device_rms(OpenEndpoint& endpoint);

// One probe thread's body: the endpoint by id (empty: the default capture
// endpoint), then probe_device_rms.
float probe_level_thread(Backend& backend, const std::string& id);

// The device scan: scan_levels over the same ids, round after round, on a
// thread of its own, each round emitted as "scan-round", until stopped.
class DeviceScan {
 public:
  explicit DeviceScan(std::shared_ptr<Backend> backend);
  // Stops and joins a scan still running: a thread handle destroyed
  // unjoined would abort the process.
  ~DeviceScan();
  DeviceScan(const DeviceScan&) = delete;
  DeviceScan& operator=(const DeviceScan&) = delete;

  // Stops a running scan first, so one runs at a time. A scan thread that
  // cannot be made is logged and the scan does not run. Failures go
  // through `logger` (none: the console).
  void start(const EventSinkPtr& events, std::vector<std::string> ids, log::LoggerPtr logger = nullptr);
  // Clears the flag and joins the scan thread (after its round ends).
  void stop();
  // The scan is meant to run (SCANNING).
  bool scanning() const { return scanning_.load(); }

 private:
  // The body of the scan thread. An exception that escapes a round is
  // reported ("[scan] scan thread failed: ...") and ends the scan.
  void run(const EventSinkPtr& events, const log::LoggerPtr& logger, const std::vector<std::string>& ids) noexcept;

  std::shared_ptr<Backend> backend_;
  std::atomic<bool> scanning_{false};
  // Join handles of scan threads (SCAN_THREAD); at most one in practice,
  // since every start first stops and drains.
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace vantorell::audio
