#pragma once
// The capture threads: one per source, each turning its endpoint's packets
// into 100 ms chunks of 16 kHz mono audio with a level event per chunk.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"
#include "core/audio/guarded.hpp"
#include "core/audio/recorder.hpp"
#include "core/framework/app.hpp"

namespace vantorell::audio {

// True from a successful begin_capture until end_capture; every capture
// thread runs while it is set.
extern std::atomic<bool> CAPTURING;
// Join handles of the running capture threads.
extern Guarded<std::vector<std::thread>> CAPTURE_THREADS;
// The session recording of the running capture, if it records.
extern Guarded<std::optional<std::filesystem::path>> RECORDING_PATH;
// Orders begin_capture against end_capture, which may run on different
// threads. begin_capture runs whole under the mutex, so an end never takes
// the handles and the path of a start that is half done. end_capture holds it
// only to clear CAPTURING and take the handles, and `value` counts the ends
// still joining: a start meanwhile would set CAPTURING again before the
// older threads saw it cleared, and the end would wait for them for good.
// Never held while joining; taken before, never after, the two mutexes above.
extern Guarded<int> CAPTURE_CHANGE;

inline constexpr std::uint32_t kOutputRate = 16000;
inline constexpr std::size_t kChunkSamples = 1600;
inline constexpr std::size_t kChunkBytes = 2 * kChunkSamples;

// Device frames per output sample. A rate that is no multiple of 16 kHz
// gets the nearest whole ratio (halves up) and is flagged so the thread can
// say so; the output is then treated as 16 kHz all the same.
struct CaptureRatio {
  std::uint32_t ratio = 0;
  bool non_integer = false;
};
CaptureRatio capture_ratio(std::uint32_t sample_rate);

// Lowest device rate with a ratio of at least 1; below it the thread treats
// the format as unusable.
inline constexpr std::uint32_t kMinDeviceRate = 8000;

struct RecorderShare {
  RecorderSide side;
  StereoRecorderPtr recorder;
};

// Everything one capture thread owns.
struct CaptureStart {
  framework::AppHandle app;
  std::string endpoint_id;  // empty: the default endpoint
  std::string event_name;   // "audio-level" or "audio-level-speaker"
  ChunkSinkPtr sink;
  std::optional<RecorderShare> recorder;
  bool loopback = false;  // the system-audio thread
};

void run_capture_thread(CaptureStart start);

}  // namespace vantorell::audio
