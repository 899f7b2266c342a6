/*
 * Builds test audio as raw bytes and plays it back through scripted capture streams. A backend,
 * the endpoints it opens and the streams they start share one State, guarded by a single mutex and
 * kept alive by shared pointers, so a stream may outlive the backend. Control runs from open() to
 * start() to a loop of wait() and read_packet(); scripted set-up failures surface in one of the
 * first two. Each stream plays its own copy of the script, then turns to packets pushed by the
 * test. Changes to the counters wake whoever waits on the one condition variable, both blocked
 * streams and await().
 */
#include "platform/fake/fake_audio.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace vantorell::fake {

using audio::DataFlow;
using audio::MixFormat;
using audio::SetupError;
using audio::SetupStage;
using audio::WaitResult;

namespace {

constexpr const char* kNotFound = "element not found";
constexpr const char* kNoDefault = "no default endpoint";
constexpr const char* kRemoved = "the audio endpoint device has been removed";

// Splits the set-up stages between two calls: a failure at one of these four is returned by
// open(), and one at another stage by FakeOpenEndpoint::start().
bool fails_on_open(SetupStage stage) {
  return stage == SetupStage::Enumerator || stage == SetupStage::Device ||
         stage == SetupStage::Client || stage == SetupStage::Format;
}

// Writes the low `bytes` bytes, least significant first: 0x0102 in two bytes becomes 02 01.
// Negative samples arrive in two's complement, so cutting off the high bytes keeps their value as
// long as it fits the size.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t bits, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Scales by 2^(bits-1) and clamps, because positive full scale has no integer of its own: with 16
// bits, 0.5 gives 16384, -1.0 gives -32768, and 1.0 would give 32768 but is held at 32767.
std::int64_t to_integer(double value, unsigned bits) {
  const double full = std::ldexp(1.0, static_cast<int>(bits) - 1);
  return static_cast<std::int64_t>(std::clamp(std::round(value * full), -full, full - 1));
}

// One sample in the format's container size; unknown sizes are zero-filled.
void append_sample(std::vector<std::uint8_t>& out, const MixFormat& format, double value) {
  const std::size_t size = format.bits_per_sample / 8U;
  if (format.is_float && size == 4) {
    append_le(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)), 4);
  } else if (format.is_float && size == 8) {
    append_le(out, std::bit_cast<std::uint64_t>(value), 8);
  } else if (!format.is_float && size == 1) {
    // Shifting by 128 maps the signed range to 0..255: -1.0 gives 0, 0.0 gives 128 and 1.0 gives
    // 255.
    out.push_back(static_cast<std::uint8_t>(to_integer(value, 8) + 128));  // unsigned 8-bit
  } else if (!format.is_float && size >= 2 && size <= 4) {
    append_le(out, static_cast<std::uint64_t>(to_integer(value, static_cast<unsigned>(8 * size))), size);
  } else {
    out.insert(out.end(), size, 0);
  }
}

// Makes each frame exactly block_align bytes long, whatever its samples take up. Two 16-bit
// channels with a block_align of 6 give 4 sample bytes and 2 zero bytes; a block_align smaller
// than the samples cuts them off.
void append_frame(std::vector<std::uint8_t>& out, const MixFormat& format, double value) {
  const std::size_t start = out.size();
  for (std::uint16_t ch = 0; ch < format.channels; ++ch) append_sample(out, format, value);
  out.resize(start + format.block_align, 0);  // padding of wider block alignments
}

}  // namespace

// Each repetition is a step with its own copy of the bytes, so each needs its own wait and read;
// zero times adds nothing.
PacketScript& PacketScript::packet(std::vector<std::uint8_t> bytes, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) steps_.push_back({ScriptStep::Kind::Packet, bytes, {}});
  return *this;
}
PacketScript& PacketScript::timeouts(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) steps_.push_back({ScriptStep::Kind::Timeout, {}, {}});
  return *this;
}
PacketScript& PacketScript::read_error(std::string text) {
  steps_.push_back({ScriptStep::Kind::ReadError, {}, std::move(text)});
  return *this;
}
PacketScript& PacketScript::hold() {
  steps_.push_back({ScriptStep::Kind::Hold, {}, {}});
  return *this;
}
PacketScript& PacketScript::throw_error(std::string text) {
  steps_.push_back({ScriptStep::Kind::Throw, {}, std::move(text)});
  return *this;
}
// Sets a flag for the whole script, so its place in the chain of calls makes no difference.
PacketScript& PacketScript::repeat() {
  repeat_ = true;
  return *this;
}

MixFormat float_format(std::uint32_t rate, std::uint16_t channels) {
  return {rate, channels, 32, static_cast<std::uint16_t>(4 * channels), true};
}

// The whole bytes per sample are worked out before multiplying: 24 bits and 2 channels give 24 / 8
// * 2 = 6 bytes per frame.
MixFormat pcm_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  return {rate, channels, bits, static_cast<std::uint16_t>(bits / 8 * channels), false};
}

std::vector<std::uint8_t> constant_frames(const MixFormat& format, std::size_t frames, double value) {
  std::vector<std::uint8_t> out;
  out.reserve(frames * format.block_align);
  for (std::size_t i = 0; i < frames; ++i) append_frame(out, format, value);
  return out;
}

std::vector<std::uint8_t> silent_frames(const MixFormat& format, std::size_t frames) {
  return std::vector<std::uint8_t>(frames * format.block_align, 0);
}

// Time is counted from first_frame, so a tone can be cut into packets without a jump in phase: at
// 48000 Hz, a second packet with first_frame 480 starts at t = 0.01 s, just where a first one of
// 480 frames ended.
std::vector<std::uint8_t> tone_frames(const MixFormat& format, std::size_t frames, double amplitude,
                                      double frequency_hz, std::size_t first_frame) {
  std::vector<std::uint8_t> out;
  out.reserve(frames * format.block_align);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first_frame + i) / format.sample_rate;
    append_frame(out, format, amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * t));
  }
  return out;
}

// An id without activity yields a shared all-zero record, so tests can ask about it without a
// check. For other ids the reference points into this object and lives no longer than it does.
const EndpointActivity& AudioActivity::of(const std::string& id) const {
  static const EndpointActivity none;
  const auto found = endpoints.find(id);
  return found == endpoints.end() ? none : found->second;
}

// ---- shared state -----------------------------------------------------

struct FakeAudioBackend::State {
  struct Endpoint {
    FakeEndpoint spec;
    // Removal sets this flag and leaves the entry in place, so find_any() still reaches its script
    // and packets while find() passes it over.
    bool removed = false;
    // One queue for the whole endpoint: with several streams running, each packet goes to
    // whichever reads first.
    std::deque<std::vector<std::uint8_t>> pushed;
  };

  mutable std::mutex mutex;
  // Shared by blocked streams and await(), so a wake-up says only that something changed; each
  // waiter has to check its own condition again.
  mutable std::condition_variable changed;
  std::vector<Endpoint> endpoints;
  std::optional<std::string> default_capture;
  std::optional<std::string> default_render;
  std::optional<std::string> listing_error;
  // Is not reset once set, so later Hold steps pass without blocking.
  bool holds_released = false;
  AudioActivity activity;

  // Lookups and updates below run with `mutex` held.
  Endpoint* find(const std::string& id) {
    // Callers look the id up again under each new lock and keep no pointer, as add_endpoint() may
    // move the vector's elements.
    for (auto& endpoint : endpoints) {
      if (endpoint.spec.id == id && !endpoint.removed) return &endpoint;
    }
    return nullptr;
  }
  Endpoint* find_any(const std::string& id) {
    for (auto& endpoint : endpoints) {
      if (endpoint.spec.id == id) return &endpoint;
    }
    return nullptr;
  }
  void touched() { changed.notify_all(); }
};

namespace {

using State = FakeAudioBackend::State;

class FakeStream final : public audio::CaptureStream {
 public:
  FakeStream(std::shared_ptr<State> state, std::string id, PacketScript script)
      : state_(std::move(state)), id_(std::move(id)), script_(std::move(script)) {}

  // Takes back the counts that start() raised; the constructor counts nothing, so streams must be
  // made through start() for the numbers to balance.
  ~FakeStream() override {
    const std::lock_guard lock(state_->mutex);
    auto& mine = state_->activity.endpoints[id_];
    --mine.streams_open;
    ++mine.streams_closed;
    --state_->activity.streams_open;
    state_->touched();
  }

  // Only Timeout and Hold steps are used up here. Packet, ReadError and Throw steps stay current
  // until read_packet() takes them, so a second wait without a read signals the same step again.
  WaitResult wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    ++state_->activity.endpoints[id_].waits;
    state_->touched();
    // A removed endpoint signals instead of timing out, which sends the caller on to read_packet()
    // and its error.
    if (endpoint_gone()) return WaitResult::Signalled;
    if (const ScriptStep* step = next_step()) {
      switch (step->kind) {
        case ScriptStep::Kind::Packet:
        case ScriptStep::Kind::ReadError:
        case ScriptStep::Kind::Throw: return WaitResult::Signalled;
        case ScriptStep::Kind::Timeout: ++position_; return WaitResult::TimedOut;
        case ScriptStep::Kind::Hold: return hold(lock);
      }
    }
    // The script is used up, so this blocks for a pushed packet. The order in the condition
    // matters: find() returns null for a removed endpoint, so endpoint_gone() must be tested
    // before `pushed` is touched.
    const bool arrived = state_->changed.wait_for(lock, timeout, [this] {
      return endpoint_gone() || !state_->find(id_)->pushed.empty();
    });
    return arrived ? WaitResult::Signalled : WaitResult::TimedOut;
  }

  Status read_packet(std::deque<std::uint8_t>& queue) override {
    const std::lock_guard lock(state_->mutex);
    ++state_->activity.endpoints[id_].reads;
    state_->touched();
    if (endpoint_gone()) return make_error(kRemoved);
    if (const ScriptStep* step = next_step()) {
      // The step is used up before its outcome is known, so after an error or exception the next
      // call goes on with the following step. A read without a wait on a Timeout or Hold step uses
      // that up too and adds no bytes.
      ++position_;
      if (step->kind == ScriptStep::Kind::ReadError) return make_error(step->text);
      if (step->kind == ScriptStep::Kind::Throw) throw std::runtime_error(step->text);
      queue.insert(queue.end(), step->bytes.begin(), step->bytes.end());
      return {};
    }
    // find() cannot return null here, as endpoint_gone() was checked under the same lock. With
    // nothing queued the read succeeds and leaves `queue` as it was.
    auto& pushed = state_->find(id_)->pushed;
    if (!pushed.empty()) {
      queue.insert(queue.end(), pushed.front().begin(), pushed.front().end());
      pushed.pop_front();
    }
    return {};
  }

 private:
  bool endpoint_gone() { return state_->find(id_) == nullptr; }

  // Returns the current step without using it up, or null at the end. A repeating script starts
  // over: with two steps, position 2 becomes 0. It therefore reaches pushed packets only if it has
  // no steps at all.
  const ScriptStep* next_step() {
    const auto& steps = script_.steps();
    if (position_ == steps.size() && script_.repeats()) position_ = 0;
    return position_ < steps.size() ? &steps[position_] : nullptr;
  }

  // Must be called with `lock` held; the wait gives it up while blocked, so other threads can
  // release the hold. The counter is raised first, which lets a test await a stream that is really
  // held. Removing the endpoint also ends the hold, and the next wait() then signals.
  WaitResult hold(std::unique_lock<std::mutex>& lock) {
    ++state_->activity.waits_on_hold;
    state_->touched();
    state_->changed.wait(lock, [this] { return state_->holds_released || endpoint_gone(); });
    --state_->activity.waits_on_hold;
    ++position_;
    state_->touched();
    return WaitResult::TimedOut;
  }

  std::shared_ptr<State> state_;
  std::string id_;
  PacketScript script_;
  std::size_t position_ = 0;
};

class FakeOpenEndpoint final : public audio::OpenEndpoint {
 public:
  // Keeps a copy of the endpoint as it was at open(), so flow, format and failure no longer change
  // for this object.
  FakeOpenEndpoint(std::shared_ptr<State> state, FakeEndpoint spec)
      : state_(std::move(state)), spec_(std::move(spec)) {}

  DataFlow flow() const override { return spec_.flow; }
  const MixFormat& format() const override { return spec_.format; }

  Result<std::unique_ptr<audio::CaptureStream>, SetupError> start() override {
    const std::lock_guard lock(state_->mutex);
    // Returns before the counters are touched, so a failed start counts neither as a start nor as
    // an open stream.
    if (spec_.failure && !fails_on_open(spec_.failure->stage)) return *spec_.failure;
    // The script as it is now, so set_script() reaches the next stream.
    const auto* endpoint = state_->find_any(spec_.id);
    PacketScript script = endpoint ? endpoint->spec.script : spec_.script;
    auto& mine = state_->activity.endpoints[spec_.id];
    ++mine.starts;
    ++mine.streams_open;
    // Capturing from a render endpoint is what counts as loopback here.
    mine.loopback = spec_.flow == DataFlow::Render;
    auto& all = state_->activity;
    // Keeps the peak: two streams opened, one closed and one opened again leave it at 2.
    all.max_streams_open = std::max(all.max_streams_open, ++all.streams_open);
    state_->touched();
    return std::unique_ptr<audio::CaptureStream>(
        std::make_unique<FakeStream>(state_, spec_.id, std::move(script)));
  }

 private:
  std::shared_ptr<State> state_;
  FakeEndpoint spec_;
};

}  // namespace

// ---- the backend -----------------------------------------------------------

FakeAudioBackend::FakeAudioBackend() : state_(std::make_shared<State>()) {}

FakeAudioBackend::~FakeAudioBackend() {
  // Never leave a stream blocked in a hold for good.
  release_holds();
}

void FakeAudioBackend::add_endpoint(FakeEndpoint endpoint) {
  const std::lock_guard lock(state_->mutex);
  state_->endpoints.push_back({std::move(endpoint), false, {}});
}

// The id is not checked against the endpoints; an unknown one shows up as "element not found" when
// open() falls back on it.
void FakeAudioBackend::set_default(DataFlow flow, std::optional<std::string> id) {
  const std::lock_guard lock(state_->mutex);
  (flow == DataFlow::Capture ? state_->default_capture : state_->default_render) = std::move(id);
}

void FakeAudioBackend::set_script(const std::string& id, PacketScript script) {
  const std::lock_guard lock(state_->mutex);
  if (auto* endpoint = state_->find_any(id)) endpoint->spec.script = std::move(script);
}

// Wakes streams blocked in wait() at the end of their script. A packet for an unknown id is
// dropped.
void FakeAudioBackend::push_packet(const std::string& id, std::vector<std::uint8_t> bytes) {
  const std::lock_guard lock(state_->mutex);
  if (auto* endpoint = state_->find_any(id)) endpoint->pushed.push_back(std::move(bytes));
  state_->touched();
}

// The wake-up matters: streams blocked in a hold or waiting for a packet notice the removal at
// once instead of staying blocked or running into their time-out.
void FakeAudioBackend::remove_endpoint(const std::string& id) {
  const std::lock_guard lock(state_->mutex);
  if (auto* endpoint = state_->find_any(id)) endpoint->removed = true;
  state_->touched();
}

void FakeAudioBackend::fail_listing(std::string text) {
  const std::lock_guard lock(state_->mutex);
  state_->listing_error = std::move(text);
}

void FakeAudioBackend::release_holds() {
  const std::lock_guard lock(state_->mutex);
  state_->holds_released = true;
  state_->touched();
}

AudioActivity FakeAudioBackend::activity() const {
  const std::lock_guard lock(state_->mutex);
  return state_->activity;
}

// `done` runs with the mutex held, so it must look only at the activity it is given; calling
// activity() or another locking method of this backend from it would deadlock. It is tested before
// blocking, so a condition that already holds returns at once.
bool FakeAudioBackend::await(const std::function<bool(const AudioActivity&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->activity); });
}

Result<audio::EndpointList> FakeAudioBackend::list_endpoints() {
  const std::lock_guard lock(state_->mutex);
  if (state_->listing_error) return make_error(*state_->listing_error);
  audio::EndpointList list;
  for (const auto& endpoint : state_->endpoints) {
    if (endpoint.removed) continue;
    auto& group = endpoint.spec.flow == DataFlow::Capture ? list.capture : list.render;
    group.push_back({endpoint.spec.id, endpoint.spec.friendly_name});
  }
  list.default_capture_id = state_->default_capture;
  list.default_render_id = state_->default_render;
  return list;
}

Result<std::unique_ptr<audio::OpenEndpoint>, SetupError> FakeAudioBackend::open(
    const std::string& id, DataFlow default_flow) {
  const std::lock_guard lock(state_->mutex);
  // Recorded before anything can fail, so calls that find no endpoint show up too.
  state_->activity.open_calls.emplace_back(id, default_flow);
  state_->touched();
  std::string resolved = id;
  if (id.empty()) {
    const auto& fallback =
        default_flow == DataFlow::Capture ? state_->default_capture : state_->default_render;
    if (!fallback) return SetupError{SetupStage::Device, kNoDefault};
    resolved = *fallback;
  }
  const auto* endpoint = state_->find(resolved);
  if (endpoint == nullptr) return SetupError{SetupStage::Device, kNotFound};
  // Counted under the resolved id once the endpoint is found, even when a scripted failure
  // follows.
  ++state_->activity.endpoints[resolved].opens;
  const auto& failure = endpoint->spec.failure;
  if (failure && fails_on_open(failure->stage)) return *failure;
  return std::unique_ptr<audio::OpenEndpoint>(std::make_unique<FakeOpenEndpoint>(state_, endpoint->spec));
}

Result<std::unique_ptr<audio::OutputStream>, audio::OutputError> FakeAudioBackend::open_output(
    std::uint32_t sample_rate, std::uint16_t channels, log::LoggerPtr /*logger*/) {
  // The output device has a state and mutex of its own, so nothing here takes the backend's lock.
  return output->open(sample_rate, channels);
}

}  // namespace vantorell::fake
