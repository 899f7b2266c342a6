/*
 * Carries a command's result back to the page that asked for it. Copies of the responder share one
 * PendingReply, and the first answer, or failing that the destructor, claims its atomic flag. The
 * winner passes the JSON text to a main-thread task, which settles the page's promise and drops
 * the references taken at construction.
 */
#include "platform/linux/page_reply.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "platform/linux/ipc_trace.hpp"
#include "platform/linux/main_thread.hpp"

namespace vantorell::gtk {

namespace {

constexpr const char* kUnansweredText = "the command ended without an answer";

// Main thread only: hands the text to the page and releases the WebKit
// objects.
void deliver_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

}  // namespace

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

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context,
                           std::string command)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      command_(std::move(command)) {}

PendingReply::~PendingReply() {
  // The exchange returns the earlier value: true means answer() has already handed the references
  // to its task, so nothing is left to send or release here.
  if (answered_.exchange(true)) return;
  // Dropped without an answer: the page must not wait for ever.
  auto* reply = reply_;
  auto* context = context_;
  std::string command = command_;
  // The task may run after this object is gone, so it captures copies of the pointers and the
  // command, never this.
  run_on_main_thread([reply, context, command] {
    const Error error{kUnansweredText};
    trace_answer(command, &error);
    deliver_reply(reply, context, reply_text(Result<boost::json::value>(error)));
  });
}

void PendingReply::answer(Result<boost::json::value> result) {
  if (answered_.exchange(true)) return;
  auto* reply = reply_;
  auto* context = context_;
  std::string text = reply_text(result);
  std::optional<Error> error;
  if (!result.ok()) error = result.error();
  run_on_main_thread([reply, context, command = command_, text = std::move(text), error] {
    // The pointer refers to the task's own copy of the error, valid for this call; null marks
    // success.
    trace_answer(command, error ? &*error : nullptr);
    deliver_reply(reply, context, text);
  });
}

framework::Responder make_page_responder(WebKitScriptMessageReply* reply, JSCContext* context,
                                         std::string command) {
  // If the last copy of the lambda goes away uncalled, the destructor answers with the fallback
  // error.
  auto pending = std::make_shared<PendingReply>(reply, context, std::move(command));
  return [pending](Result<boost::json::value> result) { pending->answer(std::move(result)); };
}

}  // namespace vantorell::gtk
