#pragma once
// The decisions of the WebView2 host that need no web view: where the
// overlay window goes on a monitor of a given scale, how an asset request is
// answered, which page messages are the application's, and the texts that
// travel between the host and the page. Kept apart from the COM calls so
// that they can be tested where no WebView2 runtime exists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/framework/assets.hpp"
#include "core/framework/context.hpp"

namespace vantorell::win {

// The origin the host serves the asset table under. WebView2 hands requests
// of an https origin to the host's resource filter before any network
// access, and ".localhost" names never leave the machine.
inline constexpr const char* kWebViewOrigin = "https://vantorell.localhost";

// The resource filter pattern that catches every request of `origin`.
std::string resource_filter_for(std::string_view origin);

// A window rectangle in physical pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

inline constexpr unsigned kDefaultDpi = 96;

// Logical pixels to physical ones on a monitor of `dpi` (96 is a scale of
// 1); a DPI of 0 (unknown) counts as 96.
int to_physical(double logical, unsigned dpi);
// The window's position and inner size from its configuration.
PixelRect window_rect(const framework::WindowConfig& config, unsigned dpi);

// The band along the edges of a resizable window without a frame where the
// pointer resizes it: the web view leaves it free, since a window's own hit
// testing never sees the points its web view covers. Physical pixels.
int resize_border(unsigned dpi);
// What a point of such a window is (WM_NCHITTEST), in coordinates of the
// window's top-left corner: one of the eight edges and corners (HTLEFT ..
// HTBOTTOMRIGHT) within `border` of the edge, else HTCLIENT.
int resize_hit_test(int x, int y, int width, int height, int border);

// The answer to one request of the application's origin.
struct AssetReply {
  int status = 0;
  std::string reason;
  std::string headers;  // "Name: value" lines joined by CR LF
  std::string body;
};
// The asset with its media type (and an HTML document with the page's
// content security policy), or 404 when the table has no such key.
AssetReply asset_reply(std::optional<framework::Asset> asset);

// A page message counts only when it comes from a document of the
// application's own origin; WebView2 reports messages of the top document
// alone on the web view itself.
bool is_app_message_source(std::string_view source_uri, std::string_view app_origin);

// One call as the page's relay script posts it: {"id": N, "message": {...}}.
struct RelayedCall {
  std::int64_t id = 0;
  std::string message;  // the {"cmd", "args"} text for the framework
};
std::optional<RelayedCall> parse_relayed_call(std::string_view json);
// The answer to a relayed call, posted back to the page as JSON.
std::string relayed_answer(std::int64_t id, std::string_view reply_text);
// A batch of events (the JSON text of framework/bridge.hpp) as the message
// posted to the page: {"events": BATCH_TEXT}.
std::string relayed_events(std::string_view batch_text);

// The relay between the page's bridge and the host on WebView2: takes the
// bridge's call events to chrome.webview and the host's answers back. It
// does nothing outside the top document of `app_origin`.
std::string webview_relay_script(std::string_view app_origin);
// Runs `script` only in the top document of `app_origin`: WebView2 adds a
// document script to every frame of every page.
std::string only_in_app_top_document(std::string_view script, std::string_view app_origin);

// What the user reads when the web view cannot start: what is missing and
// what to install.
std::string missing_loader_text(std::string_view loader_path);
std::string missing_runtime_text();
std::string failed_runtime_text(std::string_view system_text);

}  // namespace vantorell::win
