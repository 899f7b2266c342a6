/*
 * Holds the parts of the web view host that are plain computation: scaling and hit testing for the
 * window, replies to asset requests, and the JSON and script text exchanged with the page. A page
 * call passes the source check and parse_relayed_call() on its way in, and relayed_answer() wraps
 * the reply on its way back to the relay script. The functions share no state, so they can be
 * called in any order, but the JSON field names here and in the script must stay in step.
 */
#include "platform/windows/webview/host_rules.hpp"

#include <windows.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/framework/navigation.hpp"
#include "core/framework/page_policy.hpp"

namespace vantorell::win {

namespace {

// Narrow enough to leave the page nearly its whole width, wide enough to
// find with the pointer.
constexpr double kResizeBorderLogical = 4;

// Serialized JSON brings its own quotes and escapes, so the result can stand in a script as a
// string literal.
std::string js_string(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

}  // namespace

// The origin must come without a trailing slash, as the pattern adds its own.
std::string resource_filter_for(std::string_view origin) { return std::string(origin) + "/*"; }

int to_physical(double logical, unsigned dpi) {
  const unsigned scale = dpi == 0 ? kDefaultDpi : dpi;
  // Rounds to the nearest pixel, halves away from zero: 2 logical pixels at 120 dpi are 2.5 and
  // become 3.
  return static_cast<int>(std::lround(logical * scale / kDefaultDpi));
}

// Each field is rounded by itself, so the right edge can be a pixel off the scaled logical edge: x
// 1 and width 1 at 144 dpi both become 2, ending at 4 where the exact edge is 3.
PixelRect window_rect(const framework::WindowConfig& config, unsigned dpi) {
  return PixelRect{to_physical(config.x, dpi), to_physical(config.y, dpi), to_physical(config.width, dpi),
                   to_physical(config.height, dpi)};
}

AssetReply asset_reply(std::optional<framework::Asset> asset) {
  if (!asset) return AssetReply{404, "Not Found", "Content-Type: text/plain; charset=utf-8", "404 Not Found"};
  std::string headers = "Content-Type: " + asset->media_type;
  const std::string_view policy = framework::policy_for_media_type(asset->media_type);
  // CR LF goes between the header lines only, with none after the last. Types without a policy
  // keep the single Content-Type line.
  if (!policy.empty()) (headers += "\r\nContent-Security-Policy: ") += policy;
  return AssetReply{200, "OK", std::move(headers), std::move(asset->bytes)};
}

bool is_app_message_source(std::string_view source_uri, std::string_view app_origin) {
  // An empty application origin matches nothing, even if the source's origin is empty too.
  return !app_origin.empty() && framework::origin_of(source_uri) == app_origin;
}

std::optional<RelayedCall> parse_relayed_call(std::string_view json) {
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(json, error);
  if (error || !parsed.is_object()) return std::nullopt;
  const auto& call = parsed.get_object();
  const auto* id = call.if_contains("id");
  const auto* message = call.if_contains("message");
  if (id == nullptr || message == nullptr || !message->is_object()) return std::nullopt;
  // The page numbers its calls with JavaScript numbers: whole ones only.
  const auto number = id->to_number<std::int64_t>(error);
  if (error) return std::nullopt;
  return RelayedCall{number, boost::json::serialize(*message)};
}

int resize_border(unsigned dpi) { return to_physical(kResizeBorderLogical, dpi); }

// Corners are squares of border by border pixels. At width 800 and border 4, x 3 is left, x 796 is
// right and x 795 is neither. Top is tested before bottom and left before right, which settles
// windows too small to keep the bands apart.
int resize_hit_test(int x, int y, int width, int height, int border) {
  const bool left = x < border;
  const bool right = x >= width - border;
  const bool top = y < border;
  const bool bottom = y >= height - border;
  if (top) return left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
  if (bottom) return left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  return HTCLIENT;
}

std::string relayed_answer(std::int64_t id, std::string_view reply_text) {
  boost::json::object answer;
  answer["id"] = id;
  // Stored as a JSON string, not as a nested object: the relay script ignores an answer whose
  // reply is not a string.
  answer["reply"] = reply_text;
  return boost::json::serialize(answer);
}

std::string relayed_events(std::string_view batch_text) {
  boost::json::object message;
  // Also a string for the same reason; the script hands it on as the event's detail without
  // parsing it.
  message["events"] = batch_text;
  return boost::json::serialize(message);
}

std::string only_in_app_top_document(std::string_view script, std::string_view app_origin) {
  // Only the origin is quoted; the script goes in as it is, and braces inside it are not read as
  // format fields. The line break after it keeps a closing line comment from swallowing the final
  // brace. Being in a block, its let and const names stay local.
  return fmt::format("if (window === window.top && window.location.origin === {}) {{\n{}\n}}\n",
                     js_string(app_origin), script);
}

std::string webview_relay_script(std::string_view app_origin) {
  // Answers and batches of events travel as objects (PostWebMessageAsJson)
  // and reach the bridge as the same JSON texts that the bridge reads on
  // every platform.
  static constexpr std::string_view relay = R"JS((function () {
  'use strict';
  var webview = window.chrome && window.chrome.webview;
  if (!webview) return;

  function answer(fields) {
    document.dispatchEvent(new CustomEvent('vantorell:answer', { detail: JSON.stringify(fields) }));
  }

  webview.addEventListener('message', function (e) {
    var reply = e.data;
    if (reply && typeof reply.id === 'number' && typeof reply.reply === 'string') answer(reply);
    if (reply && typeof reply.events === 'string') {
      document.dispatchEvent(new CustomEvent('vantorell:events', { detail: reply.events }));
    }
  });

  document.addEventListener('vantorell:call', function (e) {
    var call;
    try {
      call = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    if (!call || typeof call.id !== 'number' || !call.message) return;
    e.preventDefault();
    try {
      webview.postMessage({ id: call.id, message: call.message });
    } catch (error) {
      answer({ id: call.id, failure: String(error && error.message ? error.message : error) });
    }
  });
})();)JS";
  // In the relay, preventDefault() marks a call as taken, which the dispatching code can observe.
  // If postMessage throws, the page gets an answer with a failure field under the same id, so that
  // call does not go unanswered.
  return only_in_app_top_document(relay, app_origin);
}

std::string missing_loader_text(std::string_view loader_path) {
  return fmt::format(
      "Vantorell cannot show its window: {} is missing. It ships with Vantorell and must stay beside "
      "Vantorell's program file; reinstall Vantorell to restore it.",
      loader_path);
}

std::string missing_runtime_text() {
  return "Vantorell cannot show its window: the Microsoft Edge WebView2 Runtime is not installed. "
         "Install the Evergreen WebView2 Runtime from Microsoft (Windows 10 and 11 normally include it), "
         "then start Vantorell again.";
}

std::string failed_runtime_text(std::string_view system_text) {
  return fmt::format(
      "Vantorell cannot show its window: the Microsoft Edge WebView2 Runtime could not start ({}). "
      "Install or update the Evergreen WebView2 Runtime from Microsoft, then start Vantorell again.",
      system_text);
}

}  // namespace vantorell::win
