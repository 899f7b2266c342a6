#pragma once
// The WebView2 loader: WebView2Loader.dll beside the program (the SDK's
// static loader library is built for MSVC only), loaded at run time so that
// a missing DLL or a missing runtime is a message to the user instead of a
// program that does not start.
#include <filesystem>

#include "core/result.hpp"
#include "platform/windows/webview/webview2.hpp"

namespace vantorell::win {

class WebView2Loader {
 public:
  // Loads the DLL from the program's folder and checks that a WebView2
  // runtime is installed. The error is the text to show the user.
  static Result<WebView2Loader> load();
  ~WebView2Loader();
  WebView2Loader(WebView2Loader&& other) noexcept;
  WebView2Loader& operator=(WebView2Loader&&) = delete;
  WebView2Loader(const WebView2Loader&) = delete;
  WebView2Loader& operator=(const WebView2Loader&) = delete;

  // Starts creating the environment; `done` runs on this thread's message
  // loop (or not at all when the call fails at once).
  HRESULT create_environment(const std::filesystem::path& user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

 private:
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  WebView2Loader(HMODULE module, CreateEnvironment create) : module_(module), create_(create) {}

  HMODULE module_ = nullptr;
  CreateEnvironment create_ = nullptr;
};

// The folder of the running program.
std::filesystem::path program_folder();

}  // namespace vantorell::win
