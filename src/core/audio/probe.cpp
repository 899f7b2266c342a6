#include "core/audio/probe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <utility>

#include "core/audio/audio_json.hpp"
#include "core/audio/convert.hpp"
#include "core/ipc/contract.hpp"
#include "core/log/guard.hpp"

namespace vantorell::audio {

namespace {

constexpr auto kPacketWait = std::chrono::milliseconds(100);
constexpr auto kRoundPause = std::chrono::milliseconds(150);

bool all_zero(const std::deque<std::uint8_t>& queue) {
  return std::all_of(queue.begin(), queue.end(), [](std::uint8_t byte) { return byte == 0; });
}

float rms_of_frames(std::deque<std::uint8_t>& queue, const MixFormat& format) {
  const std::size_t frame_size = format.block_align;
  const std::size_t frames = queue.size() / frame_size;
  if (frames == 0) return 0.0F;
  const std::size_t sample_size = format.bits_per_sample / 8U;
  std::vector<std::uint8_t> frame(frame_size);
  double sum_of_squares = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto frame_end = queue.begin() + static_cast<std::ptrdiff_t>(frame_size);
    std::copy(queue.begin(), frame_end, frame.begin());
    queue.erase(queue.begin(), frame_end);
    const double mean = frame_mean(frame, format.channels, sample_size, format.is_float);
    sum_of_squares += mean * mean;
  }
  return static_cast<float>(std::sqrt(sum_of_squares / static_cast<double>(frames)));
}

}  // namespace

float probe_device_rms(OpenEndpoint& endpoint) {
  const MixFormat format = endpoint.format();
  if (format.block_align == 0) return 0.0F;
  auto started = endpoint.start();
  if (!started) return 0.0F;
  const std::unique_ptr<CaptureStream> stream = std::move(started.value());

  std::deque<std::uint8_t> queue;
  // Every wait counts, signalled or not: a probe never takes longer than
  // 30 waits plus its set-up.
  for (int wait = 0; wait < kProbeWaits; ++wait) {
    if (stream->wait(kPacketWait) != WaitResult::Signalled) continue;
    if (!stream->read_packet(queue)) return 0.0F;
    // Digital silence (or no frames at all) says nothing about the level.
    if (all_zero(queue)) {
      queue.clear();
      continue;
    }
    return rms_of_frames(queue, format);
  }
  return 0.0F;
}

float probe_level_thread(Backend& backend, const std::string& id) {
  auto opened = backend.open(id, DataFlow::Capture);
  if (!opened) return 0.0F;
  return probe_device_rms(*opened.value());
}

std::vector<DeviceLevel> scan_levels(Backend& backend, const std::vector<std::string>& ids, log::Logger* logger) {
  std::vector<DeviceLevel> levels;
  levels.reserve(ids.size());
  for (const auto& id : ids) {
    float rms = 0.0F;
    // One probe at a time, never on the caller's thread; a probe that fails
    // abnormally, or whose thread cannot be made, reads as silence.
    try {
      std::thread probe([&rms, &id, &backend, logger] {
        if (log::run_guarded("[scan] probe thread", [&] { rms = probe_level_thread(backend, id); }, logger)) {
          rms = 0.0F;
        }
      });
      probe.join();
    } catch (const std::exception& error) {
      // Mostly std::system_error from std::thread: no probe ran.
      log::report_failure("[scan] probe thread start", error.what(), logger);
    }
    levels.push_back({id, rms});
  }
  return levels;
}

DeviceScan::DeviceScan(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

DeviceScan::~DeviceScan() { stop(); }

void DeviceScan::run(const EventSinkPtr& events, const log::LoggerPtr& logger,
                     const std::vector<std::string>& ids) noexcept {
  (void)log::run_guarded("[scan] scan thread", [&] {
    while (scanning_.load()) {
      auto levels = scan_levels(*backend_, ids, logger.get());
      if (levels.empty()) break;
      // A round that a stop overtook is not reported.
      if (!scanning_.load()) break;
      if (events) events->emit(ipc::event::kScanRound, scan_round_json(levels));
      std::this_thread::sleep_for(kRoundPause);
    }
  }, logger.get());
  scanning_.store(false);
}

void DeviceScan::start(const EventSinkPtr& events, std::vector<std::string> ids, log::LoggerPtr logger) {
  stop();
  scanning_.store(true);
  try {
    // Room first, so that a handle once made is always kept and joined.
    const std::lock_guard lock(threads_mutex_);
    threads_.reserve(threads_.size() + 1);
    threads_.emplace_back([this, events, logger, ids = std::move(ids)] { run(events, logger, ids); });
  } catch (const std::exception& error) {
    // The scan commands answer nothing; the scan simply does not run.
    scanning_.store(false);
    log::report_failure("[scan] scan thread start", error.what(), logger.get());
  }
}

void DeviceScan::stop() {
  scanning_.store(false);
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace vantorell::audio
