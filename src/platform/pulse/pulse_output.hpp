#pragma once
// A playback stream on the server's default sink that plays the buffers
// appended to it back to back, and silence whenever none is queued.
#include <pulse/stream.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/audio/endpoints.hpp"
#include "core/audio/output.hpp"
#include "platform/pulse/pulse_connection.hpp"

namespace vantorell::pulse {

// Opens the stream: Device when the server cannot be reached or has no
// default sink, Stream when the playback stream cannot be made or started.
Result<std::unique_ptr<audio::OutputStream>, audio::OutputError> open_playback(std::uint32_t sample_rate,
                                                                               std::uint16_t channels);

class PulseOutputStream final : public audio::OutputStream {
 public:
  PulseOutputStream(std::shared_ptr<Connection> connection, std::uint16_t channels);
  ~PulseOutputStream() override;
  PulseOutputStream(const PulseOutputStream&) = delete;
  PulseOutputStream& operator=(const PulseOutputStream&) = delete;

  Result<void, audio::OutputError> start(const pa_sample_spec& spec);

  void append(std::vector<std::int16_t> samples) override;
  void stop() override;
  std::size_t queued_frames() const override;

 private:
  static void on_writable(pa_stream* stream, size_t bytes, void* self);
  static void on_state(pa_stream* stream, void* self);
  void fill(std::size_t bytes);  // loop lock held

  std::shared_ptr<Connection> connection_;
  std::uint16_t channels_;
  pa_stream* stream_ = nullptr;  // loop lock held for every use
  // Samples not yet handed to the server; guarded by the loop lock, so the
  // write callback (which runs with it held) can take from it.
  std::deque<std::int16_t> pending_;
};

}  // namespace vantorell::pulse
