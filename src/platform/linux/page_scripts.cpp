/*
 * Supplies two JavaScript sources as views of static literals. The first puts a bridge object on
 * window that posts commands to the native side and turns its text answers into promise results;
 * the second catches certain link clicks and sends their addresses through that bridge. The bridge
 * is looked up at click time, so either script may be loaded first.
 */
#include "platform/linux/page_scripts.hpp"

namespace vantorell::gtk {

// The message handler is looked up once, when the script runs, so it must be registered by then or
// each invoke rejects. The early return matters on a second run, because the property is not
// configurable and defining it again would throw. An answer of {"ok":true,"value":5} resolves to
// 5.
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

// Takes over only left clicks that ask for a new window, through a _blank target, Ctrl or Shift; a
// plain click on a link stays an ordinary navigation. Clicks the page has already handled are left
// alone. The search climbs from a text node to its element first, since closest exists only on
// elements.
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

}  // namespace vantorell::gtk
