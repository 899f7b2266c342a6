#pragma once
// The capture threads: one per source, each turning its endpoint's packets
// into 100 ms chunks of 16 kHz mono audio with a level event per chunk.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"
#include "core/audio/level_pair.hpp"
#include "core/audio/recorder.hpp"

namespace vantorell::audio {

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
  // The sound system the endpoint is opened in; shared, so that it stays
  // alive while the thread runs.
  std::shared_ptr<Backend> backend;
  EventSinkPtr events;
  log::LoggerPtr logger;
  std::string endpoint_id;  // empty: the default endpoint
  std::string event_name;   // ipc::event::kAudioLevel or kAudioLevelSpeaker
  ChunkSinkPtr sink;
  std::optional<RecorderShare> recorder;
  bool loopback = false;  // the system-audio thread
  // The capture's CAPTURING flag: the thread runs while it is set.
  const std::atomic<bool>* capturing = nullptr;
  // Where this source's level goes with the other source's, for the page's
  // session meters; none for a capture without them.
  LevelPairPtr levels;
  LevelSource level_source = LevelSource::Mic;
};

// The body of one capture thread. An exception that escapes the capture is
// reported ("[wasapi] capture thread failed: ...") and ends the thread as a
// read error would.
void run_capture_thread(CaptureStart start) noexcept;

}  // namespace vantorell::audio
