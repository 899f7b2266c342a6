#pragma once
// A top-level window with one web view showing a page of the application's
// own origin: the GTK side of framework::Window. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "core/framework/app.hpp"
#include "core/framework/context.hpp"
#include "core/result.hpp"

namespace vantorell::gtk {

class GtkApp;

class GtkOverlayWindow final : public framework::Window {
 public:
  // Builds the window and its web view from `config`, starts loading the
  // page and shows the window.
  static Result<std::unique_ptr<GtkOverlayWindow>> create(GtkApp& app,
                                                          WebKitWebContext* web_context,
                                                          const framework::WindowConfig& config);
  ~GtkOverlayWindow() override;
  GtkOverlayWindow(const GtkOverlayWindow&) = delete;
  GtkOverlayWindow& operator=(const GtkOverlayWindow&) = delete;

  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status minimize() override;
  Status set_size(double width, double height) override;
  Status start_dragging() override;
  bool is_visible() const override;

  // False once GTK has destroyed the window (for instance after a close
  // request from the window manager).
  bool alive() const { return window_ != nullptr; }

  // Runs a script in the page's main world; its result is not awaited.
  void run_page_script(const std::string& script);

 private:
  GtkOverlayWindow(GtkApp& app, std::string label);

  void build_web_view(WebKitWebContext* web_context);
  void build_window(const framework::WindowConfig& config);
  void connect_signals();
  void handle_page_call(JSCValue* message, WebKitScriptMessageReply* reply);
  void forget_widgets();

  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);

  GtkApp& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  GdkEvent* last_button_press_ = nullptr;
  // Where the window was when the page hid it, so that showing it again puts
  // it back there rather than where the window manager would choose.
  bool has_hidden_position_ = false;
  int hidden_x_ = 0;
  int hidden_y_ = 0;
};

// Screen-capture protection of a window. X11 and Wayland offer no way to
// keep a window out of screen captures, so the window stays as it is, as on a
// system that refuses the protection.
Status protect_from_screen_capture(GtkOverlayWindow& window);

}  // namespace vantorell::gtk
