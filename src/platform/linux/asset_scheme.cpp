/*
 * Answers the page's requests for the application's own URI scheme and builds the web context that
 * carries the scheme. create_web_context registers serve_asset with the App as its user data;
 * serve_asset looks the requested address up through App::asset_for and passes the result to
 * respond_with_asset, or reports an error through finish_with_error when there is none. The GLib
 * objects are handed along a chain, where a local reference is dropped once the next object holds
 * its own.
 */
#include "platform/linux/asset_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <utility>

#include "core/framework/page_policy.hpp"
#include "core/log/guard.hpp"

namespace vantorell::gtk {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  // The literal form takes the text as it is, so a percent sign in an address is not read as a
  // format directive.
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void respond_with_asset(WebKitURISchemeRequest* request, framework::Asset asset) {
  // Read before the move below, which leaves asset.bytes with an unspecified size.
  const auto length = static_cast<gint64>(asset.bytes.size());
  // The decompressed bytes move into the GBytes that the stream reads from.
  auto* owned = new std::string(std::move(asset.bytes));
  // GBytes points into the string without copying it, so the string must live until the last
  // reference to the bytes goes; the free function deletes it then.
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset.media_type.c_str());
  // The same type as a header, for scripts that read it from fetch().
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset.media_type.c_str());
  const std::string policy(framework::policy_for_media_type(asset.media_type));
  // With an empty policy the header is left out altogether.
  if (!policy.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  // The response takes over the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer app) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string address = uri != nullptr ? uri : "";
  bool answered = false;
  auto& owner = *static_cast<framework::App*>(app);
  // A C++ exception must not unwind into WebKit's C frames; the guard turns it into the text used
  // for the error answer below.
  const auto thrown = log::run_guarded("[gtk] serving " + address, [&] {
    auto asset = owner.asset_for(address);
    answered = true;
    if (!asset) {
      finish_with_error(request, G_IO_ERROR_NOT_FOUND, "404 Not Found: " + address);
    } else {
      respond_with_asset(request, std::move(*asset));
    }
  }, &owner.logger());
  // The request must be finished once, or the page waits for it for ever.
  if (thrown && !answered) finish_with_error(request, G_IO_ERROR_FAILED, *thrown);
}

}  // namespace

WebKitWebContext* create_web_context(const framework::App& app, const std::filesystem::path& data_dir,
                                     const std::filesystem::path& cache_dir) {
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  // The context gets a bare pointer and no destroy callback, so it does not own the App.
  webkit_web_context_register_uri_scheme(context, framework::kAppScheme, serve_asset,
                                         const_cast<framework::App*>(&app), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, framework::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, framework::kAppScheme);
  return context;
}

}  // namespace vantorell::gtk
