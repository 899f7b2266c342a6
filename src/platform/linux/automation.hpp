#pragma once
// Remote control of the window by a WebDriver (WebKitWebDriver), which the
// end-to-end tests use to drive the program as a user would. The driver
// starts the program with WEBKIT_INSPECTOR_SERVER set; only then is
// automation allowed and the window's view handed to the driver's session.
// Started any other way, the program is not remotely controllable.
// Main thread only.
#include <webkit2/webkit2.h>

#include <string_view>

namespace vantorell::gtk {

// True when a WebDriver started the program.
bool started_by_webdriver();

// Allows automation on `context` (the one context of the program) and
// answers each automation session with the application's name and version
// and the view given to offer_view_to_automation.
void allow_automation(WebKitWebContext* context, std::string_view product_name, std::string_view version);

// The view that automation sessions get when they ask for a browsing
// context. The program has one window, so the driver drives that window
// rather than a new one. The view must have been created with
// "is-controlled-by-automation" set.
void offer_view_to_automation(WebKitWebView* view);

}  // namespace vantorell::gtk
