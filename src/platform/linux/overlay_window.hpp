#pragma once
// A top-level window with one web view showing a page of the application's
// own origin: the GTK side of framework::Window. Main thread only. What the
// page may do and how its calls are answered is the framework's; this class
// only connects GTK's and WebKit's signals to it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "core/framework/app.hpp"
#include "core/framework/context.hpp"
#include "core/result.hpp"

namespace vantorell::gtk {

class ScriptReply;

class GtkOverlayWindow final : public framework::Window {
 public:
  // Builds the window and its web view from `config`, starts loading the
  // page and shows the window. `app` must outlive the window.
  static std::unique_ptr<GtkOverlayWindow> create(framework::App& app, WebKitWebContext* web_context,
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
  // X11 and Wayland offer no way to keep a window out of screen captures:
  // this answers an error, as a system that refuses the protection would.
  Status set_content_protected(bool protect) override;
  // Answers the relay's pending events message with the waiting batch; with
  // none pending, the batch waits for the next.
  void events_waiting() override;

  // False once GTK has destroyed the window (for instance after a close
  // request from the window manager).
  bool alive() const { return window_ != nullptr; }
  // The top-level GTK window; null once destroyed.
  GtkWindow* toplevel() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

 private:
  GtkOverlayWindow(framework::App& app, std::string label);

  void build_web_view(WebKitWebContext* web_context);
  void build_window(const framework::WindowConfig& config);
  void connect_signals();
  void forget_widgets();
  // Answers the held events message with an empty batch and lets it go.
  void release_events_reply();

  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_events_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_user_input(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer self);
  // Keeps the paths of the drag `context` brings, once they arrive.
  void note_drag(GdkDragContext* context);
  static void on_destroy(GtkWidget* widget, gpointer self);

  framework::App& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  GdkEvent* last_button_press_ = nullptr;
  // The drag over the view from another program, the local paths of its
  // files, and whether the user has let go of it on the view: those paths
  // are the user's own choice, which the page may then read once each.
  GdkDragContext* drag_ = nullptr;
  std::vector<std::string> drag_paths_;
  bool drag_dropped_ = false;
  // The relay's pending "vantorell-events" message, answered with the next
  // batch of events.
  std::unique_ptr<ScriptReply> events_reply_;
  // Where the window was when the page hid it, so that showing it again puts
  // it back there rather than where the window manager would choose.
  bool has_hidden_position_ = false;
  int hidden_x_ = 0;
  int hidden_y_ = 0;
};

}  // namespace vantorell::gtk
