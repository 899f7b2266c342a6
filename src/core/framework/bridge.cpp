/*
 * Carries calls and events between the page and the native side, as JSON texts and three injected
 * scripts. A call starts in invoke, which files its promise under a number and dispatches a DOM
 * event; the relay script posts the message on, and parse_page_message reads such a message. A
 * reply in the form reply_text writes returns through the relay as an answer event, whose number
 * finds the promise again. Events take a separate path, in batches that the relay fetches with a
 * message it keeps pending. The link script is a client of invoke. The relay must be listening
 * before the page makes its first call.
 */
#include "core/framework/bridge.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace vantorell::framework {

// The page's unwrap function depends on these exact fields: "ok" must be the boolean true for
// "value" to be used, and "error" must be a string or the page substitutes a generic text.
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

std::optional<PageMessage> parse_page_message(std::string_view text) {
  boost::system::error_code error;
  // With the error code overload, malformed JSON is reported through error instead of a thrown
  // system_error, so bad page input ends as an empty optional.
  boost::json::value parsed = boost::json::parse(text, error);
  if (error || !parsed.is_object()) return std::nullopt;
  const auto& object = parsed.get_object();
  const auto* command = object.if_contains("cmd");
  if (command == nullptr || !command->is_string()) return std::nullopt;
  // Only an absent "args" is replaced by an empty object. {"cmd":"x"} yields {}, while
  // {"cmd":"x","args":null} keeps the null.
  const auto* args = object.if_contains("args");
  // Both pointers refer into parsed, which dies on return, so the command and the arguments are
  // copied out.
  return PageMessage{std::string(command->get_string()),
                     args != nullptr ? *args : boost::json::value(boost::json::object{})};
}

// invoke must store the promise in pending before it dispatches, because listeners run
// synchronously and dispatchEvent returns false only if one cancelled the event. An answer removes
// its entry before settling, so a second answer with the same number, or one with an unknown
// number, is ignored. "failure" means that the post itself failed, while "reply" holds the
// command's own result and still has to be unwrapped. Events that arrive while onEvent is not a
// function are dropped. The early return keeps a second run from replacing the object and losing
// its pending calls.
std::string_view ipc_bridge_script() {
  // A rejected call rejects with the error text itself (a string), because
  // the page shows native error texts unchanged. The call event is
  // cancelable: the relay cancels it to say that it took the call, so a
  // page without the relay gets an error instead of a call that never ends.
  static constexpr std::string_view source = R"JS((function () {
  'use strict';
  if (window.__VANTORELL_IPC__) return;
  var pending = {};
  var nextId = 1;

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

  document.addEventListener('vantorell:answer', function (e) {
    var answer;
    try {
      answer = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    var call = answer && pending[answer.id];
    if (!call) return;
    delete pending[answer.id];
    if (typeof answer.failure === 'string') {
      call.reject(answer.failure);
      return;
    }
    try {
      call.resolve(unwrap(answer.reply));
    } catch (text) {
      call.reject(text);
    }
  });

  function invoke(cmd, args) {
    var id = nextId++;
    var detail;
    try {
      detail = JSON.stringify({ id: id, message: { cmd: String(cmd), args: args === undefined ? {} : args } });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return new Promise(function (resolve, reject) {
      pending[id] = { resolve: resolve, reject: reject };
      var event = new CustomEvent('vantorell:call', { detail: detail, cancelable: true });
      if (document.dispatchEvent(event)) {
        delete pending[id];
        reject('the native bridge is not available');
      }
    });
  }

  var ipc = {
    invoke: invoke,
    onEvent: null,
    deliver: function (event, payload) {
      if (typeof ipc.onEvent === 'function') ipc.onEvent(event, payload);
    }
  };

  // A handler that throws must not cost the events after it in the batch;
  // its error is still reported, as an uncaught one.
  document.addEventListener('vantorell:events', function (e) {
    var batch;
    try {
      batch = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    if (!Array.isArray(batch)) return;
    batch.forEach(function (entry) {
      if (!Array.isArray(entry) || entry.length !== 2 || typeof entry[0] !== 'string') return;
      try {
        ipc.deliver(entry[0], entry[1]);
      } catch (error) {
        setTimeout(function () { throw error; }, 0);
      }
    });
  });
  Object.defineProperty(window, '__VANTORELL_IPC__', {
    value: ipc, writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  // The view refers to a string literal, so it stays valid for the whole run of the program.
  return source;
}

// Without the "vantorell" handler the script registers nothing, so invoke sees an uncancelled
// event and rejects. A call lacking a numeric id or a message is likewise left uncancelled. Once a
// call is taken, both outcomes of the post send an answer with the same id, so that the page's
// promise can settle. The events handler is optional: without it calls still work, but no batches
// arrive. A failed events post is tried again after 1,000 ms, and an empty batch is not passed on.
std::string_view page_relay_script() {
  // Only texts cross between the worlds: WebKit hides an object in an
  // event's detail from a world other than its maker's.
  static constexpr std::string_view source = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.vantorell;
  if (!channel) return;

  function answer(id, fields) {
    fields.id = id;
    document.dispatchEvent(new CustomEvent('vantorell:answer', { detail: JSON.stringify(fields) }));
  }

  // One message always pending: its reply is the next batch of events.
  // A failed post (no handler) is retried after a pause, not in a loop.
  // Once its document is gone (the page reloaded or navigated), this relay
  // posts no more: its script may still run, and the native side holds one
  // message at a time, so it would keep taking the new document's turn.
  var inbox = handlers['vantorell-events'];
  var home = document;
  function awaitEvents() {
    if (!home.defaultView) return;
    var next;
    try {
      next = Promise.resolve(inbox.postMessage('next'));
    } catch (error) {
      next = Promise.reject(error);
    }
    next.then(function (batch) {
      if (!home.defaultView) return;
      // Posted before the batch is handed on, so that nothing the page
      // does with it can end the channel; the next reply comes in a later
      // task, after this batch.
      awaitEvents();
      if (typeof batch === 'string' && batch !== '[]') {
        document.dispatchEvent(new CustomEvent('vantorell:events', { detail: batch }));
      }
    }, function () {
      setTimeout(awaitEvents, 1000);
    });
  }
  if (inbox) awaitEvents();

  document.addEventListener('vantorell:call', function (e) {
    var call;
    try {
      call = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    if (!call || typeof call.id !== 'number' || !call.message) return;
    e.preventDefault();
    var sent;
    try {
      sent = Promise.resolve(channel.postMessage(call.message));
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.then(function (reply) {
      answer(call.id, { reply: String(reply) });
    }, function (error) {
      answer(call.id, { failure: String(error && error.message ? error.message : error) });
    });
  });
})();
)JS";
  return source;
}

// Listens on the document in the bubbling phase, so a page handler nearer the link can cancel the
// click first and keep it. The click may land on a text node, hence the climb to an element before
// the search for the link. Only http and https addresses are taken: a plain click on such a link
// without "_blank" navigates as usual, a Ctrl-click goes to the opener, and a "mailto:" link is
// left alone either way. A rejected opener call is deliberately ignored.
std::string_view link_opener_script() {
  static constexpr std::string_view source = R"JS((function () {
  'use strict';
  var EXTERNAL = /^https?:$/;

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
