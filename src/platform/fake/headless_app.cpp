/*
 * Stands in for the screen: window, tray and open requests turn into fields that tests read, and
 * emitted events go into a list, to a callback, or both. The framework reaches this code through
 * the overridden `_impl` methods. One mutex guards the events, the callback and the file
 * questions, and it is released before foreign callbacks run, so these may call back into the
 * application. Windows guard their event batches with a separate, recursive mutex.
 */
#include "platform/fake/headless_app.hpp"

#include <utility>

#include "core/framework/context.hpp"
#include "core/framework/paths.hpp"

namespace vantorell::fake {

// Showing also undoes minimizing but does not give focus; that takes set_focus().
Status HeadlessWindow::show() {
  calls.emplace_back("show");
  visible = true;
  minimized = false;
  return {};
}

Status HeadlessWindow::hide() {
  calls.emplace_back("hide");
  visible = false;
  focused = false;
  return {};
}

Status HeadlessWindow::set_focus() {
  calls.emplace_back("set_focus");
  focused = true;
  return {};
}

// A minimized window still counts as visible, as only hide() clears that flag.
Status HeadlessWindow::minimize() {
  calls.emplace_back("minimize");
  minimized = true;
  return {};
}

Status HeadlessWindow::set_size(double w, double h) {
  calls.emplace_back("set_size");
  width = w;
  height = h;
  return {};
}

Status HeadlessWindow::start_dragging() {
  calls.emplace_back("start_dragging");
  return {};
}

// Changes the flag only and, unlike the other operations, leaves no entry in `calls`.
Status HeadlessWindow::set_content_protected(bool protect) {
  content_protected = protect;
  return {};
}

void HeadlessWindow::events_waiting() {
  // Emitting threads run delivery here at once: taking and recording under
  // one lock keeps the batches in the order they were taken.
  std::lock_guard<std::recursive_mutex> lock(batches_mutex_);
  // Repeats until hand_over_events() returns false. The lambda runs with the lock held, and the
  // same thread may enter this method again from inside the call.
  while (app_.hand_over_events(label_, [this](const std::string& batch) { batches_.push_back(batch); })) {
  }
}

std::vector<std::string> HeadlessWindow::page_batches() const {
  std::lock_guard<std::recursive_mutex> lock(batches_mutex_);
  return batches_;
}

HeadlessApp::HeadlessApp(NoWindow) : log_dir(framework::default_app_log_dir()) {}

HeadlessApp::HeadlessApp() : HeadlessApp(NoWindow{}) {
  auto window = create_window(framework::build_app_context().overlay);
  // The cast holds because create_window_impl() makes nothing but HeadlessWindow objects. If
  // creation fails, `overlay` stays null.
  if (window) overlay = static_cast<HeadlessWindow*>(window.value());
}

Result<std::unique_ptr<framework::Window>> HeadlessApp::create_window_impl(const framework::WindowConfig& config) {
  auto window = std::make_unique<HeadlessWindow>(*this, std::string(config.label));
  window->width = config.width;
  window->height = config.height;
  return std::unique_ptr<framework::Window>(std::move(window));
}

Status HeadlessApp::create_tray_impl(const framework::TrayConfig& /*config*/, const framework::RawIcon& /*icon*/) {
  // A set failure returns first, so `tray_created` stays false.
  if (tray_failure) return Error{*tray_failure};
  tray_created = true;
  return {};
}

Status HeadlessApp::set_tray_menu_impl(const std::vector<framework::TrayMenuItem>& items) {
  tray_menu = items;
  return {};
}

void HeadlessApp::set_default_window_icon_impl(const framework::RawIcon& /*icon*/) { window_icon_set = true; }

Status HeadlessApp::open_impl(const std::string& url_or_path) {
  // A failed open is not recorded in `opened`.
  if (open_failure) return Error{*open_failure};
  opened.push_back(url_or_path);
  return {};
}

// The event is stored before the callback runs, so the callback already finds it in events(). The
// callback is copied under the lock and called outside it; calling it inside would deadlock as
// soon as it used events() or on_emit().
void HeadlessApp::emitted_impl(std::string_view event, const boost::json::value& payload) {
  EmittedEvent emitted{std::string(event), payload};
  std::function<void(const EmittedEvent&)> callback;
  {
    std::lock_guard lock(mutex_);
    if (keep_events_) events_.push_back(emitted);
    callback = callback_;
  }
  emitted_.notify_all();
  if (callback) callback(emitted);
}

// An emission on another thread that has already copied the old callback may still call it after
// this returns.
void HeadlessApp::on_emit(std::function<void(const EmittedEvent&)> callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

// Also drops what was kept so far. From then on the counts stay at 0, so await_count() for one or
// more events runs into its time-out.
void HeadlessApp::keep_no_events() {
  std::lock_guard lock(mutex_);
  keep_events_ = false;
  events_.clear();
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> HeadlessApp::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<boost::json::value> HeadlessApp::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<boost::json::value> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

std::size_t HeadlessApp::total() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

// The caller must hold `mutex_`. await_count() needs this form because its condition runs under
// the lock, where count() would try to take it a second time.
std::size_t HeadlessApp::count_locked(std::string_view name) const {
  std::size_t seen = 0;
  for (const auto& e : events_) seen += e.name == name ? 1 : 0;
  return seen;
}

// Counts events kept since the start, not since the call: with 2 already there, waiting for 2
// returns at once, and waiting for one more means asking for 3.
bool HeadlessApp::await_count(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return emitted_.wait_for(lock, timeout, [&] { return count_locked(name) >= n; });
}

}  // namespace vantorell::fake

namespace vantorell::fake {

// Adds to the framework's own addresses, which stay in front, instead of replacing them.
std::vector<std::string> HeadlessApp::service_addresses_impl() const {
  std::vector<std::string> addresses = App::service_addresses_impl();
  addresses.insert(addresses.end(), extra_service_addresses.begin(), extra_service_addresses.end());
  return addresses;
}

}  // namespace vantorell::fake

namespace vantorell::fake {

void HeadlessApp::reply_to_file_reads(FileReadReply reply) {
  std::lock_guard lock(mutex_);
  file_read_reply_ = reply;
}

std::vector<std::string> HeadlessApp::file_read_questions() const {
  std::lock_guard lock(mutex_);
  return file_read_questions_;
}

bool HeadlessApp::answer_held(bool allowed) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mutex_);
    // Taking the answer out under the lock means each held question is answered once, even if two
    // threads call this together; the second gets false.
    answer = std::exchange(held_answer_, nullptr);
  }
  if (!answer) return false;
  // Called without the lock, as the answer may lead to another question, which locks `mutex_`
  // again.
  answer(allowed);
  return true;
}

// Records the path whatever the reply. Allow and Deny are answered on the asking thread before
// this returns, while Hold stores the answer for answer_held(). There is room for one held answer,
// so a later held question takes the place of an earlier one.
void HeadlessApp::ask_to_read_file_impl(const std::string& path, std::function<void(bool)> answer) {
  FileReadReply reply;
  {
    std::lock_guard lock(mutex_);
    file_read_questions_.push_back(path);
    reply = file_read_reply_;
    if (reply == FileReadReply::Hold) held_answer_ = answer;
  }
  if (reply != FileReadReply::Hold) answer(reply == FileReadReply::Allow);
}

}  // namespace vantorell::fake
