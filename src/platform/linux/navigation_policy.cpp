/*
 * Sorts a requested navigation into one of three verdicts. The address is first reduced to a
 * lower-cased origin and compared with the application's own; only when they differ do the scheme
 * and the user's gesture choose between handing it out and dropping it.
 */
#include "platform/linux/navigation_policy.hpp"

#include <glib.h>

#include <array>

#include "core/framework/invoke.hpp"

namespace vantorell::gtk {

namespace {

bool is_external_link_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "mailto", "tel"};
  for (auto known : kSchemes) {
    if (known == scheme) return true;
  }
  return false;
}

}  // namespace

std::string origin_of(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin;
  const char* host = g_uri_get_host(parsed);
  if (host != nullptr && *host != '\0') {
    char* scheme = g_ascii_strdown(g_uri_get_scheme(parsed), -1);
    char* lower_host = g_ascii_strdown(host, -1);
    origin = std::string(scheme) + "://" + lower_host;
    // GLib reports -1 when the URI names no port. An explicit port stays even if it is the
    // scheme's default, so under http "host:80" and "host" are different origins.
    if (g_uri_get_port(parsed) != -1) origin += ":" + std::to_string(g_uri_get_port(parsed));
    g_free(lower_host);
    g_free(scheme);
  }
  g_uri_unref(parsed);
  return origin;
}

NavigationVerdict judge_navigation(std::string_view uri, bool user_gesture) {
  if (origin_of(uri) == framework::kAppOrigin) return NavigationVerdict::Allow;
  const std::string text(uri);
  // Null when the text has no scheme, as with a relative path, which ends in Ignore.
  const char* scheme = g_uri_peek_scheme(text.c_str());  // lower-cased, interned
  if (scheme != nullptr && user_gesture && is_external_link_scheme(scheme)) {
    return NavigationVerdict::OpenExternally;
  }
  return NavigationVerdict::Ignore;
}

}  // namespace vantorell::gtk
