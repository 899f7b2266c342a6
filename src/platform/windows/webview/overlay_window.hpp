#pragma once
// A top-level window hosting one WebView2 controller that shows a page of
// the application's own origin: the Win32 side of framework::Window. Main
// thread only. Its web view, once made, is driven by a WebViewHost.
#include <memory>
#include <string>
#include <vector>

#include "core/framework/app.hpp"
#include "core/framework/context.hpp"
#include "core/result.hpp"
#include "platform/windows/com_ref.hpp"
#include "platform/windows/webview/web_view_host.hpp"
#include "platform/windows/webview/webview2.hpp"

namespace vantorell::win {

class OverlayWindow final : public framework::Window {
 public:
  // Creates and shows the window, then starts creating its web view, which
  // loads the page once WebView2 has made it. `app` must outlive the window.
  static Result<std::unique_ptr<OverlayWindow>> create(framework::App& app, ICoreWebView2Environment* environment,
                                                       const framework::WindowConfig& config);
  ~OverlayWindow() override;
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status minimize() override;
  Status set_size(double width, double height) override;
  Status start_dragging() override;
  bool is_visible() const override;
  Status set_content_protected(bool protect) override;
  // Posts the waiting batch to the page as one web message.
  void events_waiting() override;
  HWND native_window() const { return window_; }

 private:
  OverlayWindow(framework::App& app, const framework::WindowConfig& config, ICoreWebView2Environment* environment);

  Status create_native_window();
  void make_transparent();
  void start_web_view();
  HRESULT on_controller_created(HRESULT result, ICoreWebView2Controller* controller);
  void make_background_transparent();
  void fit_web_view();
  void report_web_view_failure(const std::string& text);
  bool resizable_without_frame() const;
  LRESULT hit_test(LPARAM screen_point);
  void enter_move_loop();
  unsigned dpi() const;

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);

  framework::App& app_;
  framework::WindowConfig config_;
  std::string label_;
  std::wstring title_;
  ComRef<ICoreWebView2Environment> environment_;
  HWND window_ = nullptr;
  ComRef<ICoreWebView2Controller> controller_;
  std::unique_ptr<WebViewHost> host_;
  // Answers that outlive the window find it gone through this token.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vantorell::win
