#pragma once
// Level probes (how loud is an endpoint right now) and the device scan that
// repeats them round after round on a thread of its own.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"
#include "core/audio/guarded.hpp"

namespace vantorell::audio {

// The device scan is meant to run.
extern std::atomic<bool> SCANNING;
// Join handles of scan threads; at most one in practice, since every start
// first stops and drains. A scan still running when the process ends is
// stopped and joined then: a thread handle destroyed unjoined would abort
// the process on its way out.
struct ScanThreads : Guarded<std::vector<std::thread>> {
  ScanThreads() = default;
  ~ScanThreads();
  ScanThreads(const ScanThreads&) = delete;
  ScanThreads& operator=(const ScanThreads&) = delete;
};
extern ScanThreads SCAN_THREAD;

inline constexpr int kProbeWaits = 30;

// Waits up to 30 x 100 ms for the first packet with a non-zero byte and
// returns its RMS; 0 on any failure or when only silence came.
float probe_device_rms(OpenEndpoint& endpoint);

// One probe thread's body: the endpoint by id (empty: the default capture
// endpoint), then probe_device_rms.
float probe_level_thread(const std::string& id);

struct ScanStart {
  EventSinkPtr events;
  std::vector<std::string> ids;
};

// The body of the scan thread. An exception that escapes a round is
// reported ("[scan] scan thread failed: ...") and ends the scan.
void run_device_scan(ScanStart start) noexcept;

}  // namespace vantorell::audio
