#include "core/framework/bridge.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace vantorell::framework {

std::string reply_text(const Result<boost::json::value>& result) {
  boost::json::object answer;
  if (result.ok()) {
    answer["ok"] = true;
    answer["value"] = result.value();
  } else {
    answer["ok"] = false;
    answer["error"] = result.error().text;
  }
  return boost::json::serialize(answer);
}

std::string event_delivery_script(std::string_view event, const boost::json::value& payload) {
  std::string script = "window.__VANTORELL_IPC__ && window.__VANTORELL_IPC__.deliver(";
  script += boost::json::serialize(boost::json::string(event));
  script += ", ";
  script += boost::json::serialize(payload);
  script += ");";
  return script;
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(text, error);
  if (error || !parsed.is_object()) return std::nullopt;
  const auto& object = parsed.get_object();
  const auto* command = object.if_contains("cmd");
  if (command == nullptr || !command->is_string()) return std::nullopt;
  const auto* args = object.if_contains("args");
  return PageMessage{std::string(command->get_string()),
                     args != nullptr ? *args : boost::json::value(boost::json::object{})};
}

std::string_view ipc_bridge_script() {
  // A rejected call rejects with the error text itself (a string), because
  // the page shows native error texts unchanged.
  static constexpr std::string_view source = R"JS((function () {
  'use strict';
  if (window.__VANTORELL_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.vantorell;

  function unwrap(text) {
    var answer;
    try {
      answer = JSON.parse(text);
    } catch (e) {
      throw 'invalid answer from the native side';
    }
    if (answer && answer.ok === true) return answer.value;
    throw (answer && typeof answer.error === 'string') ? answer.error : 'invalid answer from the native side';
  }

  function invoke(cmd, args) {
    if (!channel) return Promise.reject('the native bridge is not available');
    var message = { cmd: String(cmd), args: args === undefined ? {} : args };
    var sent;
    try {
      sent = channel.postMessage(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return Promise.resolve(sent).then(unwrap, function (e) {
      throw String(e && e.message ? e.message : e);
    });
  }

  var ipc = {
    invoke: invoke,
    onEvent: null,
    deliver: function (event, payload) {
      if (typeof ipc.onEvent === 'function') ipc.onEvent(event, payload);
    }
  };
  Object.defineProperty(window, '__VANTORELL_IPC__', {
    value: ipc, writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  return source;
}

std::string_view link_opener_script() {
  static constexpr std::string_view source = R"JS((function () {
  'use strict';
  var EXTERNAL = /^(https?|mailto|tel):$/;

  function linkOf(target) {
    var node = target;
    while (node && node.nodeType !== 1) node = node.parentNode;
    return node && typeof node.closest === 'function' ? node.closest('a[href]') : null;
  }

  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var link = linkOf(e.target);
    if (!link) return;
    var url;
    try {
      url = new URL(link.href, window.location.href);
    } catch (_) {
      return;
    }
    if (!EXTERNAL.test(url.protocol)) return;
    var newWindow = (link.target || '').toLowerCase() === '_blank';
    if (!newWindow && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    var ipc = window.__VANTORELL_IPC__;
    if (ipc) ipc.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";
  return source;
}

}  // namespace vantorell::framework
