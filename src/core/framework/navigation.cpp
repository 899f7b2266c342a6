/*
 * Judges navigations and maps uris to asset keys by comparing origins. Both public checks share
 * the same helpers, so they agree on what belongs to the application. A uri that can't be parsed
 * is ignored or has no key.
 */
#include "core/framework/navigation.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/base/text.hpp"

namespace vantorell::framework {

namespace {

// The view points into the caller's text, so that text must outlive the result.
std::optional<boost::urls::url_view> parse(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string origin_of(const boost::urls::url_view& url) {
  if (!url.has_authority() || url.encoded_host().empty()) return {};
  std::string origin = lower_ascii(url.scheme());
  origin += "://";
  origin += lower_ascii(url.host());
  // An empty port ("host:") is no port at all.
  if (url.has_port() && !url.port().empty()) {
    origin += ':';
    origin.append(url.port().data(), url.port().size());
  }
  return origin;
}

bool is_external_link_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string asset_key_of(const boost::urls::url_view& url) {
  std::string path = url.path();
  if (path.empty()) return "/";
  return path;
}

}  // namespace

std::string origin_of(std::string_view uri) {
  auto url = parse(uri);
  return url ? origin_of(*url) : std::string();
}

NavigationVerdict judge_navigation(std::string_view uri, bool user_gesture, std::string_view app_origin,
                                   const PagePredicate& is_page) {
  auto url = parse(uri);
  if (!url) return NavigationVerdict::Ignore;
  // An empty app_origin is ruled out first, because a uri without a host also has the origin ""
  // and would match it.
  if (!app_origin.empty() && origin_of(*url) == app_origin) {
    // Anything but one of its pages would show an error page with no way
    // back to the interface.
    return is_page(asset_key_of(*url)) ? NavigationVerdict::Allow : NavigationVerdict::Ignore;
  }
  if (user_gesture && is_external_link_scheme(lower_ascii(url->scheme()))) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Ignore;
}

std::optional<std::string> asset_key_for(std::string_view uri, std::string_view app_origin) {
  auto url = parse(uri);
  if (!url || app_origin.empty() || origin_of(*url) != app_origin) return std::nullopt;
  return asset_key_of(*url);
}

}  // namespace vantorell::framework
