#pragma once
// The answer to one page call. The page waits on the promise that
// postMessage returned; the command may answer from any thread, but the
// WebKit reply object may only be used and released on the GTK main thread.
#include <webkit2/webkit2.h>

#include <boost/json/value.hpp>

#include <atomic>
#include <string>

#include "core/framework/invoke.hpp"
#include "core/result.hpp"

namespace vantorell::gtk {

// {"ok":true,"value":V} or {"ok":false,"error":"TEXT"}: the text the page's
// bridge unwraps.
std::string reply_text(const Result<boost::json::value>& result);

class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Sends the answer to the page; only the first call counts. Any thread.
  void answer(Result<boost::json::value> result);

 private:
  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
};

// A responder for framework::invoke that answers through a PendingReply.
framework::Responder make_page_responder(WebKitScriptMessageReply* reply, JSCContext* context,
                                         std::string command);

}  // namespace vantorell::gtk
