/*
 * Plays queued PCM16 samples on the default render endpoint from a thread of its own.
 * open_default() starts that thread and waits until the device is set up and running, or has
 * failed. From then on render_loop() wakes on the device's event and moves samples from the feed
 * into the device buffer. The caller's methods never touch Core Audio: they change Shared under
 * its mutex and may set the event to wake the thread early.
 */
#include "platform/windows/wasapi_output.hpp"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <fmt/format.h>

#include <future>
#include <optional>
#include <utility>

#include "core/log/log.hpp"
#include "platform/windows/com_ref.hpp"
#include "platform/windows/wasapi_format.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

// State the caller's thread and the render thread share.
struct WasapiOutput::Shared {
  std::uint32_t sample_rate;
  std::uint16_t channels;
  mutable std::mutex mutex;
  std::optional<PcmFeed> feed;  // made by the render thread once the device format is known
  bool flush = false;           // stop() asks the render thread to drop the device's buffer
  // Atomic because the render loop reads it without taking the mutex.
  std::atomic<bool> quit{false};
  // Borrowed from RenderStream, which closes it. Use it only under the mutex and only when it is
  // not null.
  HANDLE wake = nullptr;        // the stream's event; also set to wake the thread early
  log::LoggerPtr logger;        // the render thread's lines
};

namespace {

// A 40 ms device buffer: short enough that a stop silences at once, long
// enough to ride out a late wake-up.
constexpr REFERENCE_TIME kBufferDuration = 400'000;
// Upper limit on one wait. If the device stops signalling, the loop still comes round to see quit
// and to get the error from the client.
constexpr DWORD kWaitMilliseconds = 100;

using Failure = OutputFailure;

class RenderStream {
 public:
  // Playback stops and both interfaces are released before the event closes, because the client
  // signals that event while it runs. It also serves a stream that set_up() left half built, hence
  // the checks.
  ~RenderStream() {
    if (client) (void)client->Stop();
    render.reset();
    client.reset();
    if (event != nullptr) CloseHandle(event);
  }

  ComRef<IMMDeviceEnumerator> enumerator;
  ComRef<IMMDevice> device;
  ComRef<IAudioClient> client;
  ComRef<IAudioRenderClient> render;
  CoTaskPtr<WAVEFORMATEX> mix_format;
  audio::MixFormat format;
  UINT32 buffer_frames = 0;
  HANDLE event = nullptr;
};

Failure stream_failure(HRESULT hr) { return {Failure::Stage::Stream, audio_error_text(hr)}; }

// Builds the stream step by step and returns nullopt on success. Failing to find an endpoint
// counts as a Device failure, and everything from Activate on as a Stream failure. The order is
// fixed by Core Audio: the event handle, buffer size and render service are available only after
// Initialize.
std::optional<Failure> set_up(RenderStream& stream) {
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), stream.enumerator.put_void());
  if (FAILED(hr)) return Failure{Failure::Stage::Device, hresult_text(hr)};
  hr = stream.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, stream.device.put());
  if (FAILED(hr)) return Failure{Failure::Stage::Device, hresult_text(hr)};
  hr = stream.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                               stream.client.put_void());
  if (FAILED(hr)) return stream_failure(hr);
  hr = stream.client->GetMixFormat(stream.mix_format.put());
  if (FAILED(hr)) return stream_failure(hr);
  auto extensible = to_extensible(*stream.mix_format.get());
  if (!extensible) return Failure{Failure::Stage::Stream, extensible.error().text};
  stream.format = to_mix_format(extensible.value());
  if (stream.format.block_align == 0 || stream.format.channels == 0) {
    return Failure{Failure::Stage::Stream, "device format has no frames"};
  }
  // Shared mode gets the device's own mix format, not the widened copy, which only tells
  // write_device_samples() how to lay out samples. The period must be 0 in shared mode, and the
  // event flag requires SetEventHandle before Start.
  hr = stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 kBufferDuration, 0, stream.mix_format.get(), nullptr);
  if (FAILED(hr)) return stream_failure(hr);
  // Auto-reset, so each wait that succeeds consumes the signal and the loop does not spin.
  stream.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (stream.event == nullptr) return Failure{Failure::Stage::Stream, win32_error_text(GetLastError())};
  if (FAILED(hr = stream.client->SetEventHandle(stream.event))) return stream_failure(hr);
  if (FAILED(hr = stream.client->GetBufferSize(&stream.buffer_frames))) return stream_failure(hr);
  hr = stream.client->GetService(__uuidof(IAudioRenderClient), stream.render.put_void());
  if (FAILED(hr)) return stream_failure(hr);
  return std::nullopt;
}

// Hands the device every free frame of its buffer, sound from the feed and
// silence past it. A failure when the device stopped taking data.
HRESULT fill(RenderStream& stream, WasapiOutput::Shared& shared, std::vector<float>& scratch) {
  UINT32 padding = 0;
  if (const HRESULT hr = stream.client->GetCurrentPadding(&padding); FAILED(hr)) return hr;
  // Padding is what the device has yet to play. With a buffer of 1920 frames and 1440 still
  // waiting, 480 are written now.
  const UINT32 frames = stream.buffer_frames - padding;
  if (frames == 0) return S_OK;
  BYTE* data = nullptr;
  if (const HRESULT hr = stream.render->GetBuffer(frames, &data); FAILED(hr)) return hr;
  // Zeroed on each call, so samples the feed does not fill are silence and not leftovers of the
  // previous round.
  scratch.assign(static_cast<std::size_t>(frames) * stream.format.channels, 0.0F);
  std::size_t sounding = 0;
  {
    // Held for the pull alone; converting samples and calling the device happen outside it, so
    // append() and stop() wait only briefly.
    const std::lock_guard lock(shared.mutex);
    if (shared.feed) sounding = shared.feed->pull(scratch);
  }
  // A buffer obtained with GetBuffer must be released before the next one is requested. With the
  // silent flag the device ignores its contents, so nothing is written to data.
  if (sounding == 0) return stream.render->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT);
  write_device_samples(scratch, stream.format, data);
  return stream.render->ReleaseBuffer(frames, 0);
}

// Drops what the device still holds, so a stop is heard at once.
void flush_device(RenderStream& stream) {
  (void)stream.client->Stop();
  (void)stream.client->Reset();
  (void)stream.client->Start();
}

void render_loop(RenderStream& stream, WasapiOutput::Shared& shared) {
  std::vector<float> scratch;
  while (!shared.quit.load()) {
    (void)WaitForSingleObject(stream.event, kWaitMilliseconds);
    // Checked again because the destructor sets quit and then the event; without this the thread
    // would fill the buffer once more before leaving.
    if (shared.quit.load()) break;
    bool flush = false;
    {
      const std::lock_guard lock(shared.mutex);
      // Takes the request and clears it in one step, so several stops before a wake-up lead to one
      // flush.
      flush = std::exchange(shared.flush, false);
    }
    // Comes before fill() so that the refill sees an empty device buffer and can replace all of
    // it.
    if (flush) flush_device(stream);
    // A device that went away ends the output; the queue is then ignored,
    // and the session goes on without speech, as when no output opens.
    if (const HRESULT hr = fill(stream, shared, scratch); FAILED(hr)) {
      log::write_plain(shared.logger.get(), fmt::format("[tts] audio output ended: {}", audio_error_text(hr)));
      break;
    }
  }
}

// Body of the render thread. It holds its own reference to the shared state, and each return path
// fulfils the promise once, since open_default() blocks on it.
void run_render_thread(std::shared_ptr<WasapiOutput::Shared> shared,
                       std::promise<std::optional<Failure>> started) {
  join_multithreaded_apartment();
  RenderStream stream;
  if (auto failure = set_up(stream)) {
    started.set_value(std::move(failure));
    return;
  }
  {
    // Feed and event are published before success is reported, so the caller's first append()
    // finds a feed.
    const std::lock_guard lock(shared->mutex);
    shared->feed.emplace(shared->sample_rate, shared->channels, stream.format.sample_rate,
                         stream.format.channels);
    shared->wake = stream.event;
  }
  std::vector<float> scratch;
  (void)fill(stream, *shared, scratch);  // start on a buffer of silence
  if (const HRESULT hr = stream.client->Start(); FAILED(hr)) {
    // Clears the borrowed handle before the stream's destructor closes it.
    const std::lock_guard lock(shared->mutex);
    shared->wake = nullptr;
    started.set_value(stream_failure(hr));
    return;
  }
  started.set_value(std::nullopt);
  render_loop(stream, *shared);
  // Declared after the stream, so the lock is released before the stream is torn down. By then
  // wake is null, and neither stop() nor the destructor can signal a closed handle.
  const std::lock_guard lock(shared->mutex);
  shared->wake = nullptr;  // the event closes with the stream
}

}  // namespace

WasapiOutput::WasapiOutput(std::uint32_t sample_rate, std::uint16_t channels, log::LoggerPtr logger)
    : shared_(std::make_shared<Shared>()) {
  shared_->sample_rate = sample_rate;
  shared_->channels = channels;
  shared_->logger = std::move(logger);
}

Result<std::unique_ptr<WasapiOutput>, OutputFailure> WasapiOutput::open_default(
    std::uint32_t sample_rate, std::uint16_t channels, log::LoggerPtr logger) {
  // Refused here, before a thread is started or the device touched.
  if (sample_rate == 0 || channels == 0) {
    return OutputFailure{OutputFailure::Stage::Stream, "no sample rate or channels"};
  }
  auto output = std::make_unique<WasapiOutput>(sample_rate, channels, std::move(logger));
  std::promise<std::optional<Failure>> started;
  auto result = started.get_future();
  output->thread_ = std::thread(run_render_thread, output->shared_, std::move(started));
  // Blocks until the render thread reports. An empty optional means that the stream is running.
  if (auto failure = result.get()) {
    output->thread_.join();
    return std::move(*failure);
  }
  return output;
}

// The order matters: quit is set before the event, so the woken thread sees it. The lock ends
// before the join, because the render thread takes the same mutex on its way out and would
// otherwise deadlock.
WasapiOutput::~WasapiOutput() {
  shared_->quit.store(true);
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->wake != nullptr) SetEvent(shared_->wake);
  }
  if (thread_.joinable()) thread_.join();
}

void WasapiOutput::append(std::vector<std::int16_t> samples) {
  const std::lock_guard lock(shared_->mutex);
  if (shared_->feed) shared_->feed->append(samples);
}

void WasapiOutput::stop() {
  const std::lock_guard lock(shared_->mutex);
  if (shared_->feed) shared_->feed->clear();
  // Only the render thread may use the client, so the device's own buffer is dropped by leaving a
  // request and waking that thread.
  shared_->flush = true;
  if (shared_->wake != nullptr) SetEvent(shared_->wake);
}

std::size_t WasapiOutput::queued_frames() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->feed ? shared_->feed->queued_source_frames() : 0;
}

}  // namespace vantorell::win
