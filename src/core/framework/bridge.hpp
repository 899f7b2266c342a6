#pragma once
// The page bridge's two halves that every backend shares: the script that
// the native side puts into the application's own page before any of the
// page's scripts run, and the texts that travel between them. A page call
// arrives as {"cmd": NAME, "args": ARGS}; its answer goes back as
// {"ok":true,"value":V} or {"ok":false,"error":"TEXT"}. Events reach the
// page in batches, the JSON text [[NAME, PAYLOAD], ...] as a
// "vantorell:events" event's detail, and each is handed to
// window.__VANTORELL_IPC__.deliver(NAME, PAYLOAD) in order.
//
// The script message handler lives in a script world of its own that only
// the top frame of the application's own pages gets: a frame of another
// origin inside the page (or a sandboxed one, whose origin is opaque) has
// no handler to post to, since WebKit tells the native side only the view's
// address, never the calling frame's. The page reaches the handler through
// a relay script in that world, by DOM events on its document that carry
// JSON texts: "vantorell:call" {"id": N, "message": {...}} and
// "vantorell:answer" {"id": N, "reply": TEXT} or {"id": N, "failure": TEXT}.
// The relay also keeps one message pending on a second handler of that
// world, "vantorell-events": the native side holds its reply until events
// wait, answers it with their batch, and the relay posts the next at once.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vantorell::framework {

// The name of the script message handler the relay script posts to.
inline constexpr const char* kMessageHandlerName = "vantorell";
// The handler the relay keeps one message pending on, answered with the
// next batch of events.
inline constexpr const char* kEventsHandlerName = "vantorell-events";
// The batch that answers a pending events message without any events (its
// page is being replaced); the relay just posts the next.
inline constexpr const char* kNoEventsBatch = "[]";
// The script world that holds the handler and the relay script.
inline constexpr const char* kBridgeWorldName = "vantorell-bridge";
// The reply to a message that is not {"cmd": string, "args"?: any}.
inline constexpr const char* kInvalidMessageText = "invalid message from the page";
// The reply to a call whose command dropped its responder without answering.
inline constexpr const char* kUnansweredText = "the command ended without an answer";

struct PageMessage {
  std::string command;
  boost::json::value args;  // {} when the page sent none
};

std::optional<PageMessage> parse_page_message(std::string_view text);

// The answer text that the page's bridge unwraps.
std::string reply_text(const Result<boost::json::value>& result);

// Defines window.__VANTORELL_IPC__ (invoke, onEvent, deliver) in the page's
// own world, on top of the relay, and hands each batch of events the relay
// dispatches to it.
std::string_view ipc_bridge_script();

// Runs in the bridge's world: hands each call event of the page to the
// "vantorell" script message handler and sends its answer back as an event,
// and keeps one message pending on "vantorell-events" for the next batch.
std::string_view page_relay_script();

// Sends external links (target "_blank", or Ctrl/Shift-clicked) to the
// system's default handler through "plugin:opener|open_url" instead of
// following them inside the window.
std::string_view link_opener_script();

}  // namespace vantorell::framework
