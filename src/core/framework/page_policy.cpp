#include "core/framework/page_policy.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "core/framework/assets.hpp"
#include "core/framework/navigation.hpp"

namespace vantorell::framework {
namespace {

// A policy's host sources allow only these characters; anything else in a
// host (which a URL may hold) would end the source or the directive.
bool is_source_text(std::string_view origin) {
  return std::all_of(origin.begin(), origin.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '/' || c == '[' || c == ']';
  });
}

std::string connect_sources(std::span<const std::string_view> service_addresses) {
  std::vector<std::string> origins;
  for (const std::string_view address : service_addresses) {
    std::string origin = origin_of(address);
    if (!origin.empty() && is_source_text(origin) && std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      origins.push_back(std::move(origin));
    }
  }
  if (origins.empty()) return "'none'";
  std::string sources;
  for (const auto& origin : origins) sources += (sources.empty() ? "" : " ") + origin;
  return sources;
}

// Whether `url` has one of the two `schemes`, no user information and the
// origin of one of `service_addresses`. The origin holds the scheme, so an
// address only ever admits URLs of its own scheme.
bool has_service_origin(std::string_view url, const std::array<std::string_view, 2>& schemes,
                        std::span<const std::string> service_addresses) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->has_userinfo()) return false;
  const std::string origin = origin_of(url);
  const bool scheme_allowed = std::any_of(schemes.begin(), schemes.end(), [&](std::string_view scheme) {
    return origin.starts_with(std::string(scheme) + "://");
  });
  if (origin.empty() || !scheme_allowed) return false;
  return std::any_of(service_addresses.begin(), service_addresses.end(),
                     [&](const std::string& address) { return origin_of(address) == origin; });
}

}  // namespace

std::string content_security_policy(std::span<const std::string_view> service_addresses,
                                    std::span<const std::string_view> style_digests) {
  std::string style_sources = "'self'";
  for (const std::string_view digest : style_digests) {
    if (!digest.empty()) (style_sources += ' ') += digest;
  }
  return "default-src 'none'; script-src 'self'; style-src " + style_sources +
         "; img-src 'self' data:; worker-src 'self'; connect-src " + connect_sources(service_addresses) +
         "; base-uri 'none'; form-action 'none'";
}

bool is_service_url(std::string_view url, std::span<const std::string> service_addresses) {
  return has_service_origin(url, {"http", "https"}, service_addresses);
}

bool is_coaching_url(std::string_view url, std::span<const std::string> service_addresses) {
  return has_service_origin(url, {"ws", "wss"}, service_addresses);
}

const std::string& page_policy() {
  static const std::string policy =
      page_has_policy() ? content_security_policy(service_addresses(), inline_style_digests()) : std::string();
  return policy;
}

std::string_view policy_for_media_type(std::string_view media_type) {
  return media_type == "text/html" ? std::string_view(page_policy()) : std::string_view();
}

}  // namespace vantorell::framework
