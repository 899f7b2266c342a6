/*
 * Picks the proxy for a URL from the user's Windows Internet settings, which are read afresh for
 * each request for a route. The URL is reduced to a lowercase scheme and host, then a
 * configuration script or automatic detection is tried, and after that the manual proxy list
 * unless an exception covers the host. The route's proxy stays unset when the URL or the settings
 * cannot be read, and becomes an empty string when they can but no proxy applies.
 */
#include "platform/windows/os_http_route.hpp"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <vector>

#include "core/base/text.hpp"
#include "core/os/http_route.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

namespace {

// The parts are views into `text`, which must outlive them. Empty parts are dropped, so "a;;b"
// split at ";" gives "a" and "b".
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without the clamp a last part with no separator after it would end at npos, and `end + 1`
    // would wrap to 0 and start the scan over.
    const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// '*' matches any run of characters; the rest compare as they are (the
// caller lowers both sides).
bool glob_matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // Tries each length for the star, from nothing to all that is left: "*.corp" matches "a.corp"
    // at skip 1, but never "corp".
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob_matches(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && glob_matches(pattern.substr(1), text.substr(1));
}

// Expects a lowercase host without brackets, the form `url_target` produces.
bool is_loopback(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// An exception names a host, optionally with a scheme before it and a port
// after it; only the host is compared.
std::string exception_host(std::string_view entry) {
  if (const std::size_t scheme = entry.find("://"); scheme != std::string_view::npos) {
    entry.remove_prefix(scheme + 3);
  }
  // A single colon starts a port, so "host:8080" becomes "host"; two or more mean a bare IPv6
  // address such as "fe80::1", which is kept whole.
  if (!entry.starts_with('[')) {
    if (const std::size_t colon = entry.find(':');
        colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
      entry = entry.substr(0, colon);
    }
  }
  return lower_ascii(entry);
}

std::string as_proxy_address(std::string_view entry, bool socks) {
  if (entry.find("://") != std::string_view::npos) return std::string(entry);
  // Windows' "socks=" entries are SOCKS version 4 proxies.
  return (socks ? "socks4://" : "http://") + std::string(entry);
}

struct UserSettings {
  DWORD flags = 0;
  std::string proxy;
  std::string exceptions;
  std::wstring script_url;
};


// The Internet settings of the user's current connection, as Windows' own
// settings pages write them; nothing when they cannot be read.
std::optional<UserSettings> read_user_settings() {
  INTERNET_PER_CONN_OPTIONW options[4]{};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 4;
  list.pOptions = options;
  DWORD size = sizeof list;
  // On success the strings in the options belong to the caller, who must release each with
  // GlobalFree.
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return std::nullopt;
  UserSettings settings;
  settings.flags = options[0].Value.dwValue;
  settings.proxy = take_global_text(options[1].Value.pszValue);
  settings.exceptions = take_global_text(options[2].Value.pszValue);
  // Kept as UTF-16, since the script lookup takes it that way; hence the copy and release here.
  if (options[3].Value.pszValue != nullptr) {
    settings.script_url = options[3].Value.pszValue;
    GlobalFree(options[3].Value.pszValue);
  }
  return settings;
}

}  // namespace

// Takes ownership of `text`, which the caller must not use afterwards. Null and text that cannot
// be converted both give an empty string.
std::string take_global_text(wchar_t* text) {
  if (text == nullptr) return {};
  std::string out = to_utf8(text).value_or(std::string());
  GlobalFree(text);
  return out;
}

std::optional<UrlTarget> url_target(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  UrlTarget target{lower_ascii(url.substr(0, scheme_end)), {}};
  std::string_view rest = url.substr(scheme_end + 3);
  // Cut before looking for '@', so that one in the path or query is not taken for the end of the
  // user name.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = lower_ascii(rest.substr(1, close - 1));
  } else {
    target.host = lower_ascii(rest.substr(0, rest.find(':')));
  }
  if (target.host.empty()) return std::nullopt;
  return target;
}

std::optional<std::string> proxy_for_scheme(std::string_view list, std::string_view scheme) {
  std::optional<std::string> generic;
  std::optional<std::string> socks;
  for (std::string_view entry : split(list, "; \t\r\n")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!generic) generic = as_proxy_address(entry, false);
      continue;
    }
    const std::string name = lower_ascii(entry.substr(0, equals));
    const std::string_view address = entry.substr(equals + 1);
    if (address.empty()) continue;
    if (name == scheme) return as_proxy_address(address, false);
    if (name == "socks" && !socks) socks = as_proxy_address(address, true);
  }
  return generic ? generic : socks;
}

bool bypasses_proxy(std::string_view exceptions, std::string_view host) {
  const std::string name = lower_ascii(host);
  bool loopback_through_proxy = false;
  for (std::string_view entry : split(exceptions, ";, \t\r\n")) {
    const std::string item = lower_ascii(entry);
    if (item == "<-loopback>") {
      // Only noted here, because a later entry may still exempt the host by name.
      loopback_through_proxy = true;
    } else if (item == "<local>") {
      if (name.find('.') == std::string::npos && name.find(':') == std::string::npos) return true;
    } else if (glob_matches(exception_host(item), name)) {
      return true;
    }
  }
  return is_loopback(name) && !loopback_through_proxy;
}

}  // namespace vantorell::win

namespace vantorell::os {

HttpRoute http_route_for(const std::string& url) {
  HttpRoute route;
  // Schannel's default fails a certificate whose revocation servers are out
  // of reach, where the system's browser goes on.
  route.revocation_best_effort = true;
  const auto target = win::url_target(url);
  const auto settings = win::read_user_settings();
  if (!target || !settings) return route;
  const bool by_script_url = (settings->flags & PROXY_TYPE_AUTO_PROXY_URL) != 0 && !settings->script_url.empty();
  if (by_script_url || (settings->flags & PROXY_TYPE_AUTO_DETECT) != 0) {
    const std::wstring script_url = by_script_url ? settings->script_url : std::wstring();
    // A script's answer is final: neither the exceptions nor the manual list is consulted after
    // it.
    if (auto proxy = win::proxy_by_script(script_url, url, *target)) {
      route.proxy = std::move(proxy);
      return route;
    }
    // No script answered: the manual settings below still apply.
  }
  route.proxy = std::string();
  if ((settings->flags & PROXY_TYPE_PROXY) != 0 && !win::bypasses_proxy(settings->exceptions, target->host)) {
    route.proxy = win::proxy_for_scheme(settings->proxy, target->scheme).value_or(std::string());
  }
  return route;
}

}  // namespace vantorell::os
