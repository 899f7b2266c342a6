#include "platform/linux/asset_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <utility>

#include "core/framework/assets.hpp"
#include "core/framework/invoke.hpp"

namespace vantorell::gtk {

namespace {

struct GFreeDeleter {
  void operator()(void* pointer) const { g_free(pointer); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "404 Not Found: %s", uri);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Only "vantorell://localhost/..." is the application's origin; the host
// part of any other address of the scheme finds nothing.
bool is_app_host(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  const bool ok = host != nullptr && g_ascii_strcasecmp(host, "localhost") == 0 &&
                  g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return ok;
}

std::string asset_key_for(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == nullptr || *path == '\0') return "/";
  GCharPtr unescaped(g_uri_unescape_string(path, nullptr));
  return unescaped ? std::string(unescaped.get()) : std::string(path);
}

void respond_with_asset(WebKitURISchemeRequest* request, framework::Asset asset) {
  const auto length = static_cast<gint64>(asset.bytes.size());
  // The decompressed bytes move into the GBytes that the stream reads from.
  auto* owned = new std::string(std::move(asset.bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset.media_type.c_str());
  // The same type as a header, for scripts that read it from fetch().
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset.media_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_host(uri)) {
    finish_not_found(request, uri);
    return;
  }
  auto asset = framework::load_asset(asset_key_for(request));
  if (!asset) {
    finish_not_found(request, uri);
    return;
  }
  respond_with_asset(request, std::move(*asset));
}

}  // namespace

WebKitWebContext* create_web_context(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& cache_dir) {
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  webkit_web_context_register_uri_scheme(context, framework::kAppScheme, serve_asset, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, framework::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, framework::kAppScheme);
  return context;
}

}  // namespace vantorell::gtk
