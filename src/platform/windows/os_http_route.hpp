#pragma once
// The Windows side of http_route_for (core/os/http_route.hpp): the user's
// Internet settings (the proxy, its exceptions, the automatic configuration
// script and detection) read as Windows' own clients read them. The parsing
// of the settings' texts is apart, for the tests.
#include <optional>
#include <string>
#include <string_view>

namespace vantorell::win {

// The scheme and host of `url` in lower case ("https", "example.com", an
// IPv6 address without its brackets); nothing for a URL without them.
struct UrlTarget {
  std::string scheme;
  std::string host;
};
std::optional<UrlTarget> url_target(std::string_view url);

// The proxy a Windows proxy list names for `scheme`, as a libcurl proxy
// address. The list is "host:port", or entries "scheme=host:port" apart by
// ';' or blanks: the entry for the scheme wins, then one without a scheme,
// then a "socks=" entry. Nothing when the list names none for it.
std::optional<std::string> proxy_for_scheme(std::string_view list, std::string_view scheme);

// Whether `host` goes around the proxy by the exception list: entries
// apart by ';', ',' or blanks, with '*' matching any run of characters,
// "<local>" every name without a dot. The machine itself (localhost, the
// loopback addresses) always does, unless the list holds "<-loopback>".
bool bypasses_proxy(std::string_view exceptions, std::string_view host);

// The proxy the automatic configuration names for `url`: the script at
// `script_url`, or the one detected on the network when that is empty. The
// empty string for a direct connection; nothing when it gave no answer.
std::optional<std::string> proxy_by_script(const std::wstring& script_url, const std::string& url,
                                           const UrlTarget& target);

// A text the system allocated with GlobalAlloc, as UTF-8, freed.
std::string take_global_text(wchar_t* text);

}  // namespace vantorell::win
