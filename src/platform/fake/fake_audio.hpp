#pragma once
// A scripted audio backend for tests: endpoints with any mix format whose
// streams play a script of packets, time-outs, read errors, exceptions and
// holds, plus set-up failures at any stage and devices that disappear. Everything it is
// asked is counted, and tests can wait for a count to be reached.
//
// A stream's wait() never sleeps while its script has a step left: packets
// and read errors are signalled at once, scripted time-outs return at once.
// Only when the script is used up does wait() block, for at most its
// time-out, for a packet pushed by the test.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/endpoints.hpp"
#include "platform/fake/fake_output.hpp"

namespace vantorell::fake {

struct ScriptStep {
  enum class Kind {
    Packet,     // a signalled wait, then the read delivers `bytes`
    Timeout,    // a wait that times out (at once)
    ReadError,  // a signalled wait, then the read fails with `text`
    Hold,       // a wait that blocks until release_holds(), then times out
    Throw,      // a signalled wait, then the read throws std::runtime_error(`text`)
  };
  Kind kind = Kind::Packet;
  std::vector<std::uint8_t> bytes;
  std::string text;
};

class PacketScript {
 public:
  PacketScript& packet(std::vector<std::uint8_t> bytes, std::size_t times = 1);
  PacketScript& timeouts(std::size_t count);
  PacketScript& read_error(std::string text);
  PacketScript& hold();
  PacketScript& throw_error(std::string text);
  // Plays the steps again from the start once they are used up.
  PacketScript& repeat();

  const std::vector<ScriptStep>& steps() const { return steps_; }
  bool repeats() const { return repeat_; }

 private:
  std::vector<ScriptStep> steps_;
  bool repeat_ = false;
};

// Mix formats and frames in them. Sample values are linear, full scale 1;
// every channel of a frame gets the same value.
audio::MixFormat float_format(std::uint32_t rate, std::uint16_t channels);
audio::MixFormat pcm_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits);
std::vector<std::uint8_t> constant_frames(const audio::MixFormat& format, std::size_t frames,
                                          double value);
std::vector<std::uint8_t> silent_frames(const audio::MixFormat& format, std::size_t frames);
std::vector<std::uint8_t> tone_frames(const audio::MixFormat& format, std::size_t frames,
                                      double amplitude, double frequency_hz,
                                      std::size_t first_frame = 0);

struct FakeEndpoint {
  std::string id;
  std::string friendly_name;
  audio::DataFlow flow = audio::DataFlow::Capture;
  audio::MixFormat format = float_format(48000, 2);
  PacketScript script;  // each started stream plays it from the start
  std::optional<audio::SetupError> failure;  // fails open() or start() at its stage
};

struct EndpointActivity {
  std::size_t opens = 0;
  std::size_t starts = 0;
  std::size_t waits = 0;
  std::size_t reads = 0;
  std::size_t streams_open = 0;
  std::size_t streams_closed = 0;
  bool loopback = false;  // the last stream started was a loopback stream
};

struct AudioActivity {
  std::map<std::string, EndpointActivity> endpoints;  // by resolved id
  // Every open(), with the id and default flow exactly as asked.
  std::vector<std::pair<std::string, audio::DataFlow>> open_calls;
  std::size_t streams_open = 0;
  std::size_t max_streams_open = 0;
  std::size_t waits_on_hold = 0;  // streams blocked in a Hold step right now

  const EndpointActivity& of(const std::string& id) const;
};

class FakeAudioBackend final : public audio::Backend {
 public:
  FakeAudioBackend();
  ~FakeAudioBackend() override;

  void add_endpoint(FakeEndpoint endpoint);
  void set_default(audio::DataFlow flow, std::optional<std::string> id);
  // Applies to streams started from now on.
  void set_script(const std::string& id, PacketScript script);
  // Queues a packet for the endpoint's streams, after their script.
  void push_packet(const std::string& id, std::vector<std::uint8_t> bytes);
  // Unplugs the endpoint: it is no longer listed or found, and its running
  // streams fail their next read.
  void remove_endpoint(const std::string& id);
  // Makes list_endpoints() fail with this text.
  void fail_listing(std::string text);
  // Lets every Hold step, now and later, pass.
  void release_holds();

  AudioActivity activity() const;
  // Waits until `done` holds for the activity; false on time-out.
  bool await(const std::function<bool(const AudioActivity&)>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  Result<audio::EndpointList> list_endpoints() override;
  Result<std::unique_ptr<audio::OpenEndpoint>, audio::SetupError> open(
      const std::string& id, audio::DataFlow default_flow) override;
  Result<std::unique_ptr<audio::OutputStream>, audio::OutputError> open_output(
      std::uint32_t sample_rate, std::uint16_t channels, log::LoggerPtr logger) override;

  // The default output device that open_output() opens streams on.
  const std::shared_ptr<FakeOutputDevice> output = std::make_shared<FakeOutputDevice>();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantorell::fake
