/*
 * Loads WebView2Loader.dll at run time, looks up two of its exports by name and asks one of them
 * for the installed runtime's version before a loader object is handed out. The object owns the
 * module handle and frees it on destruction, so the function pointer it holds is usable only while
 * it lives. Failures in load() come back as text for the user, with a missing DLL, a missing
 * runtime and a failing version check told apart.
 */
#include "platform/windows/webview/webview2_loader.hpp"

#include <string>
#include <utility>

#include "platform/windows/com_ref.hpp"
#include "platform/windows/webview/host_rules.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

namespace {

constexpr const wchar_t* kLoaderName = L"WebView2Loader.dll";

using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

template <typename Function>
Function find_function(HMODULE module, const char* name) {
  // GetProcAddress hands out every export as one generic pointer type.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::string display_path(const std::filesystem::path& path) {
  // A path that is not valid UTF-16 cannot be shown, so the message then names just the DLL.
  return to_utf8(path.native()).value_or("WebView2Loader.dll");
}

// The installed runtime's version, or why there is none.
Status check_runtime(GetVersion get_version) {
  CoTaskPtr<wchar_t> version;
  const HRESULT result = get_version(nullptr, version.put());
  if (SUCCEEDED(result) && version.get() != nullptr) return {};
  // A call that succeeds without yielding a version string is treated like file-not-found: no
  // runtime is installed.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || SUCCEEDED(result)) return make_error(missing_runtime_text());
  return make_error(failed_runtime_text(hresult_text(result)));
}

}  // namespace

std::filesystem::path program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A truncated path comes back with a length equal to the buffer size, so that case tries again
    // with twice the room: 260, 520, 1,040 characters and so on.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path();
}

Result<WebView2Loader> WebView2Loader::load() {
  const auto path = program_folder() / kLoaderName;
  // Only the copy beside the program: never one found on the search path.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return make_error(missing_loader_text(display_path(path)));
  auto create = find_function<CreateEnvironment>(module, "CreateCoreWebView2EnvironmentWithOptions");
  auto get_version = find_function<GetVersion>(module, "GetAvailableCoreWebView2BrowserVersionString");
  if (create == nullptr || get_version == nullptr) {
    FreeLibrary(module);
    return make_error(missing_loader_text(display_path(path)));
  }
  // From here the object owns the module, so the early return below needs no FreeLibrary of its
  // own.
  WebView2Loader loader(module, create);
  if (auto runtime = check_runtime(get_version); !runtime) return runtime.error();
  return loader;
}

WebView2Loader::~WebView2Loader() {
  if (module_ != nullptr) FreeLibrary(module_);
}

// Emptying the source keeps its destructor from freeing a DLL that the new object still calls
// into.
WebView2Loader::WebView2Loader(WebView2Loader&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), create_(std::exchange(other.create_, nullptr)) {}

HRESULT WebView2Loader::create_environment(const std::filesystem::path& user_data_folder,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  return create_(nullptr, user_data_folder.c_str(), nullptr, done);
}

}  // namespace vantorell::win
