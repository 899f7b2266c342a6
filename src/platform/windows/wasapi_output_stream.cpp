// The speech output behind the core's output stream interface.
#include "platform/windows/wasapi_backend.hpp"

#if VANTORELL_HAVE_OUTPUT_STREAM
#include <utility>

#include "platform/windows/wasapi_output.hpp"

namespace vantorell::win {
namespace {

// Forwards each call to the WasapiOutput it owns. Destroying the stream therefore also ends the
// sound and joins the render thread. The pointer must not be null; open_output() builds this only
// after a successful open.
class WasapiOutputStream final : public audio::OutputStream {
 public:
  explicit WasapiOutputStream(std::unique_ptr<WasapiOutput> output) : output_(std::move(output)) {}
  void append(std::vector<std::int16_t> samples) override { output_->append(std::move(samples)); }
  void stop() override { output_->stop(); }
  std::size_t queued_frames() const override { return output_->queued_frames(); }

 private:
  std::unique_ptr<WasapiOutput> output_;
};

// Whatever is not Device maps to Stream, so a stage added to OutputFailure would be reported as
// Stream until it gets a case here.
audio::OutputStage to_stage(OutputFailure::Stage stage) {
  return stage == OutputFailure::Stage::Device ? audio::OutputStage::Device
                                               : audio::OutputStage::Stream;
}

}  // namespace

Result<std::unique_ptr<audio::OutputStream>, audio::OutputError> WasapiBackend::open_output(
    std::uint32_t sample_rate, std::uint16_t channels, log::LoggerPtr logger) {
  auto opened = WasapiOutput::open_default(sample_rate, channels, std::move(logger));
  if (!opened) return audio::OutputError{to_stage(opened.error().stage), opened.error().text};
  // The explicit base pointer type lets the result hold the interface instead of the adapter.
  return std::unique_ptr<audio::OutputStream>(
      std::make_unique<WasapiOutputStream>(std::move(opened.value())));
}

}  // namespace vantorell::win
#endif
