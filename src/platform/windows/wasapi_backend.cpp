/*
 * Lists Core Audio endpoints and runs shared-mode capture on them. WasapiBackend::open() goes from
 * enumerator to device, data flow, audio client and mix format, and hands these to a
 * WasapiEndpoint. Its start() initialises the client, attaches an event, fetches the capture
 * service and starts the stream. The resulting WasapiCaptureStream is then used in turns of wait()
 * and read_packet(). A setup failure carries the stage at which it happened, while a failed
 * listing carries only its text.
 */
#include "platform/windows/wasapi_backend.hpp"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
// Defines the property keys declared next in this file (no library has them).
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>
#include <propsys.h>
#include <propvarutil.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/windows/com_ref.hpp"
#include "platform/windows/wasapi_capture_read.hpp"
#include "platform/windows/wasapi_format.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {
namespace {

using audio::DataFlow;
using audio::SetupError;
using audio::SetupStage;

// Used when the device period cannot be read: 10 ms in 100 ns units.
constexpr REFERENCE_TIME kFallbackPeriod = 100'000;

SetupError setup_error(SetupStage stage, HRESULT result) {
  return {stage, audio_error_text(result)};
}

// CoCreateInstance needs COM on the calling thread, so both callers run
// join_multithreaded_apartment() first.
Result<ComRef<IMMDeviceEnumerator>> create_enumerator() {
  ComRef<IMMDeviceEnumerator> enumerator;
  const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator), enumerator.put_void());
  if (FAILED(hr)) return make_error(hresult_text(hr));
  return enumerator;
}

// The endpoint's id; empty when it cannot be read.
std::string endpoint_id(IMMDevice& device) {
  CoTaskPtr<wchar_t> id;
  // GetId allocates the string and leaves freeing it to the caller, hence the CoTaskPtr.
  if (FAILED(device.GetId(id.put())) || id.get() == nullptr) return {};
  return to_utf8(id.get()).value_or(std::string());
}

// The endpoint's friendly name; empty when it cannot be read.
std::string friendly_name(IMMDevice& device) {
  ComRef<IPropertyStore> store;
  if (FAILED(device.OpenPropertyStore(STGM_READ, store.put()))) return {};
  PROPVARIANT value;
  // Initialised before GetValue so that the PropVariantClear below is valid even if that call
  // fails.
  PropVariantInit(&value);
  std::string name;
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value))) {
    CoTaskPtr<wchar_t> text;
    if (SUCCEEDED(PropVariantToStringAlloc(value, text.put())) && text.get() != nullptr) {
      name = to_utf8(text.get()).value_or(std::string());
    }
  }
  // The value may own memory of its own. The text was allocated separately and the name copied
  // from it, so clearing here does not touch the result.
  PropVariantClear(&value);
  return name;
}

Result<ComRef<IMMDeviceCollection>> active_endpoints(IMMDeviceEnumerator& enumerator,
                                                     EDataFlow flow) {
  ComRef<IMMDeviceCollection> collection;
  // The state mask leaves out endpoints that are disabled, unplugged or not present.
  const HRESULT hr = enumerator.EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put());
  if (FAILED(hr)) return make_error(hresult_text(hr));
  return collection;
}

// Every endpoint of the collection in its own order; items that cannot be
// fetched are left out, and an unreadable count gives none.
std::vector<audio::EndpointInfo> describe(IMMDeviceCollection& collection) {
  std::vector<audio::EndpointInfo> out;
  UINT count = 0;
  if (FAILED(collection.GetCount(&count))) return out;
  for (UINT index = 0; index < count; ++index) {
    ComRef<IMMDevice> device;
    if (FAILED(collection.Item(index, device.put()))) continue;
    // An endpoint whose id or name cannot be read is still listed, with an empty string in that
    // place.
    out.push_back({endpoint_id(*device.get()), friendly_name(*device.get())});
  }
  return out;
}

// Asks for the eConsole role, as find_endpoint() does for an empty id, so the default shown in a
// list and the one opened are chosen by the same rule. No default endpoint gives nothing rather
// than an error.
std::optional<std::string> default_endpoint_id(IMMDeviceEnumerator& enumerator, EDataFlow flow) {
  ComRef<IMMDevice> device;
  if (FAILED(enumerator.GetDefaultAudioEndpoint(flow, eConsole, device.put()))) return std::nullopt;
  CoTaskPtr<wchar_t> id;
  if (FAILED(device->GetId(id.put())) || id.get() == nullptr) return std::nullopt;
  return to_utf8(id.get());
}

// The direction comes from the device itself, because an endpoint opened by id may be of either
// kind whatever default the caller named.
Result<DataFlow> data_flow_of(IMMDevice& device) {
  ComRef<IMMEndpoint> endpoint;
  HRESULT hr = device.QueryInterface(__uuidof(IMMEndpoint), endpoint.put_void());
  if (FAILED(hr)) return make_error(hresult_text(hr));
  EDataFlow flow = eAll;
  hr = endpoint->GetDataFlow(&flow);
  if (FAILED(hr)) return make_error(hresult_text(hr));
  if (flow == eRender) return DataFlow::Render;
  if (flow == eCapture) return DataFlow::Capture;
  return make_error("endpoint has an unknown data flow");
}

// A started stream: the event it waits on and the capture client it reads.
class WasapiCaptureStream final : public audio::CaptureStream {
 public:
  // Takes over the event handle, which the destructor closes. The client must already be started.
  WasapiCaptureStream(ComRef<IAudioClient> client, ComRef<IAudioCaptureClient> capture,
                      HANDLE event, std::size_t block_align)
      : client_(std::move(client)),
        capture_(std::move(capture)),
        event_(event),
        block_align_(block_align) {}
  ~WasapiCaptureStream() override {
    (void)client_->Stop();
    // The stream has been stopped by now, so the event is no longer in use when its handle is
    // closed, and the capture service goes before the client it came from.
    capture_.reset();
    CloseHandle(event_);
  }
  WasapiCaptureStream(const WasapiCaptureStream&) = delete;
  WasapiCaptureStream& operator=(const WasapiCaptureStream&) = delete;

  audio::WaitResult wait(std::chrono::milliseconds timeout) override {
    // The event resets itself when a wait succeeds, so one wake can stand for several packets and
    // the read that follows has to take them all.
    switch (WaitForSingleObject(event_, static_cast<DWORD>(timeout.count()))) {
      case WAIT_OBJECT_0: return audio::WaitResult::Signalled;
      case WAIT_TIMEOUT: return lost_after_quiet_wait() ? audio::WaitResult::Signalled : audio::WaitResult::TimedOut;
      default: return audio::WaitResult::Failed;
    }
  }

  Status read_packet(std::deque<std::uint8_t>& queue) override {
    // lost_ never goes back to a success code, so once the endpoint is lost each later read fails
    // as well.
    if (FAILED(lost_)) return make_error(audio_error_text(lost_));
    auto read = read_waiting_packets(*capture_.get(), block_align_, queue);
    if (!read) return read.error();
    discontinuities_ += read.value().discontinuities;
    return {};
  }

  // Gaps add up over successful reads until they are collected here, and the reset keeps one from
  // being reported twice.
  std::size_t take_discontinuities() override { return std::exchange(discontinuities_, 0); }

 private:
  // A removed endpoint stops signalling its event rather than failing a
  // read, so a wait that timed out asks the stream whether it still works;
  // the reason is then answered by the next read, which the caller makes as
  // for a packet, and the capture ends with its read error.
  bool lost_after_quiet_wait() {
    UINT32 frames = 0;
    const HRESULT hr = capture_->GetNextPacketSize(&frames);
    // Success with zero frames is mere quiet, such as a loopback stream while nothing plays, and
    // counts as an ordinary timeout.
    if (SUCCEEDED(hr)) return false;
    lost_ = hr;
    return true;
  }

  ComRef<IAudioClient> client_;
  ComRef<IAudioCaptureClient> capture_;
  HANDLE event_;
  std::size_t block_align_;
  HRESULT lost_ = S_OK;
  std::size_t discontinuities_ = 0;
};

// An endpoint that is opened but not yet capturing. An audio client accepts Initialize only once,
// so one endpoint yields at most one stream; another capture needs a new open().
class WasapiEndpoint final : public audio::OpenEndpoint {
 public:
  WasapiEndpoint(ComRef<IMMDeviceEnumerator> enumerator, ComRef<IMMDevice> device,
                 ComRef<IAudioClient> client, CoTaskPtr<WAVEFORMATEX>&& mix_format, DataFlow flow,
                 audio::MixFormat format)
      : enumerator_(std::move(enumerator)),
        device_(std::move(device)),
        client_(std::move(client)),
        mix_format_(std::move(mix_format)),
        flow_(flow),
        format_(format) {}

  DataFlow flow() const override { return flow_; }
  const audio::MixFormat& format() const override { return format_; }

  Result<std::unique_ptr<audio::CaptureStream>, SetupError> start() override {
    // The buffer holds a stall's worth of audio: the device's minimum
    // period alone (10 ms, 30 ms under Wine) made the endpoint drop audio
    // at every short stall of a busy machine. A shared stream gets a buffer
    // at least this long and still signals once per device period.
    REFERENCE_TIME minimum_period = 0;
    // A failed query does not end the setup: the fallback stands in, and being shorter than
    // kCaptureBufferDuration it still leads to the 200 ms buffer.
    if (FAILED(client_->GetDevicePeriod(nullptr, &minimum_period))) minimum_period = kFallbackPeriod;
    // Both values are in 100 ns units: a 3 ms minimum is 30'000, so 2'000'000 wins.
    const REFERENCE_TIME duration = std::max(minimum_period, kCaptureBufferDuration);
    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    // Whether this is a loopback stream follows from the endpoint alone.
    if (flow_ == DataFlow::Render) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
    // The period argument has to be 0 in shared mode. Passing the endpoint's own mix format means
    // the bytes read later have the layout that format() describes.
    HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0,
                                     mix_format_.get(), nullptr);
    if (FAILED(hr)) return setup_error(SetupStage::Init, hr);

    // Auto-reset and initially unsignalled, so the first wait returns only once the stream has
    // signalled or the timeout has passed.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return SetupError{SetupStage::Event, win32_error_text(GetLastError())};
    // An event-driven stream needs its handle after Initialize and before Start, which fails
    // without one.
    hr = client_->SetEventHandle(event);
    // Until the stream object exists the raw handle belongs to this function, so each failure from
    // here on must close it before returning.
    if (FAILED(hr)) {
      CloseHandle(event);
      return setup_error(SetupStage::Event, hr);
    }
    ComRef<IAudioCaptureClient> capture;
    hr = client_->GetService(__uuidof(IAudioCaptureClient), capture.put_void());
    if (FAILED(hr)) {
      CloseHandle(event);
      return setup_error(SetupStage::CaptureClient, hr);
    }
    hr = client_->Start();
    if (FAILED(hr)) {
      CloseHandle(event);
      return setup_error(SetupStage::Start, hr);
    }
    // The endpoint keeps its own hold on the client through share(), while the capture service and
    // the event pass to the stream. The block alignment goes along to turn frame counts into
    // bytes.
    return std::unique_ptr<audio::CaptureStream>(std::make_unique<WasapiCaptureStream>(
        client_.share(), std::move(capture), event, format_.block_align));
  }

 private:
  ComRef<IMMDeviceEnumerator> enumerator_;
  ComRef<IMMDevice> device_;
  ComRef<IAudioClient> client_;
  // Kept as Windows returned it because start() passes it to Initialize; format_ is the form shown
  // to callers.
  CoTaskPtr<WAVEFORMATEX> mix_format_;
  DataFlow flow_;
  audio::MixFormat format_;
};

// An empty id means the default endpoint of default_flow. With an id given, default_flow plays no
// part. Either way a failure is reported at the Device stage.
Result<ComRef<IMMDevice>, SetupError> find_endpoint(IMMDeviceEnumerator& enumerator,
                                                    const std::string& id, DataFlow default_flow) {
  ComRef<IMMDevice> device;
  HRESULT hr;
  if (id.empty()) {
    hr = enumerator.GetDefaultAudioEndpoint(default_flow == DataFlow::Render ? eRender : eCapture,
                                            eConsole, device.put());
  } else {
    const std::wstring wide_id = to_utf16(id);
    hr = enumerator.GetDevice(wide_id.c_str(), device.put());
  }
  if (FAILED(hr)) return setup_error(SetupStage::Device, hr);
  return device;
}

}  // namespace

// Failing to enumerate either direction fails the whole list, but a missing default only leaves
// its id unset. Defaults and lists are separate queries, so a device change in between can leave a
// default id that matches no entry.
Result<audio::EndpointList> WasapiBackend::list_endpoints() {
  join_multithreaded_apartment();
  auto enumerator = create_enumerator();
  if (!enumerator) return enumerator.error();
  IMMDeviceEnumerator& devices = *enumerator.value().get();

  auto capture = active_endpoints(devices, eCapture);
  if (!capture) return capture.error();
  auto render = active_endpoints(devices, eRender);
  if (!render) return render.error();

  audio::EndpointList list;
  list.default_capture_id = default_endpoint_id(devices, eCapture);
  list.default_render_id = default_endpoint_id(devices, eRender);
  list.capture = describe(*capture.value().get());
  list.render = describe(*render.value().get());
  return list;
}

Result<std::unique_ptr<audio::OpenEndpoint>, SetupError> WasapiBackend::open(
    const std::string& id, DataFlow default_flow) {
  join_multithreaded_apartment();
  auto enumerator = create_enumerator();
  if (!enumerator) return SetupError{SetupStage::Enumerator, enumerator.error().text};

  auto device = find_endpoint(*enumerator.value().get(), id, default_flow);
  if (!device) return device.error();
  // From here on the device's real direction counts, not default_flow: a render endpoint opened by
  // id becomes a loopback capture even if the caller's default was Capture.
  auto flow = data_flow_of(*device.value().get());
  if (!flow) return SetupError{SetupStage::Device, flow.error().text};

  ComRef<IAudioClient> client;
  HRESULT hr = device.value()->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                        client.put_void());
  if (FAILED(hr)) return setup_error(SetupStage::Client, hr);

  CoTaskPtr<WAVEFORMATEX> mix_format;
  hr = client->GetMixFormat(mix_format.put());
  if (FAILED(hr)) return setup_error(SetupStage::Format, hr);
  // Converted before an endpoint is handed out, so a mix format that cannot be converted fails
  // here at the Format stage instead of later in start().
  auto extensible = to_extensible(*mix_format.get());
  if (!extensible) return SetupError{SetupStage::Format, extensible.error().text};

  return std::unique_ptr<audio::OpenEndpoint>(std::make_unique<WasapiEndpoint>(
      std::move(enumerator.value()), std::move(device.value()), std::move(client),
      std::move(mix_format), flow.value(), to_mix_format(extensible.value())));
}

}  // namespace vantorell::win
