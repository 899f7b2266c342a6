#pragma once
// The content security policy the application's pages are served with, as
// a response header: the page's shell stays byte for byte as built, so the
// policy cannot be a meta element of it.
#include <span>
#include <string>
#include <string_view>

namespace vantorell::framework {

// The policy of a page that connects to `service_addresses` (URLs as the
// web build was configured with) and whose inline style elements have
// `style_digests` ("'sha256-…'" sources). Scripts, styles, images and workers
// come from the application's own origin; the stylesheet's drop-down arrows
// are data: images. Each address is allowed by its origin, so the paths and
// queries the page adds stay allowed; an address with no origin is left
// out, and a page with none connects nowhere.
std::string content_security_policy(std::span<const std::string_view> service_addresses,
                                    std::span<const std::string_view> style_digests);

// Whether `url` is an http(s) address, without user information, of the
// same origin as one of `service_addresses`: the only place the native side
// sends the user's data to on the page's word (the upload).
bool is_service_url(std::string_view url, std::span<const std::string> service_addresses);

// The same rule for the coaching connection: a ws(s) address, without user
// information, of the same origin (scheme, host, port) as one of
// `service_addresses`; its path and query are the page's to choose.
bool is_coaching_url(std::string_view url, std::span<const std::string> service_addresses);

// The policy of the embedded page, from the asset table; empty for a table
// without one (page_has_policy).
const std::string& page_policy();

// The policy a response carries: the page policy for an HTML document,
// nothing (empty) for every other asset.
std::string_view policy_for_media_type(std::string_view media_type);

}  // namespace vantorell::framework
