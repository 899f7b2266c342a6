// The Windows program as far as this build goes: the web view host needs the
// WebView2 SDK, which is not available to this build, so the program lists
// the audio endpoints the capture would offer into a log file in the
// application's log folder (or the file named by its first argument) and
// exits. It is a GUI-subsystem program: no console window opens.
#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"
#include "core/os/os.hpp"
#include "platform/windows/wasapi_backend.hpp"
#include "platform/windows/window_bits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorell;

// The file named on the command line, else "endpoints.log" in the log folder.
std::optional<fs::path> report_file() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::optional<fs::path> file;
  if (args != nullptr && count > 1) file = fs::path(args[1]);
  LocalFree(args);
  if (file) return file;
  auto folder = win::app_log_dir();
  if (!folder) return std::nullopt;
  std::error_code ignored;
  fs::create_directories(*folder, ignored);
  return *folder / "endpoints.log";
}

std::string describe_devices() {
  auto devices = audio::list_audio_devices();
  if (!devices) return fmt::format("endpoints: error: {}\n", devices.error().text);
  std::string text = fmt::format("endpoints: {}\n", devices.value().size());
  for (const auto& device : devices.value()) {
    text += fmt::format("{}\t{}\t{}{}\n", device.is_monitor ? "render" : "capture",
                        device.display_name, device.name, device.is_default ? "\tdefault" : "");
  }
  return text;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  audio::set_backend(std::make_shared<win::WasapiBackend>());
  const auto file = report_file();
  if (!file) return 2;
  return os::append_line(*file, describe_devices()) ? 0 : 1;
}
