// The automatic proxy configuration through WinHTTP, apart from the rest of
// os_http_route.cpp: winhttp.h and wininet.h cannot meet in one file.
#include <windows.h>
#include <winhttp.h>

#include "platform/windows/os_http_route.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

// The proxy that the automatic configuration (a script's address, or one
// detected on the network) names for `url`: the empty string for a direct
// connection, nothing when it gave no answer.
std::optional<std::string> proxy_by_script(const std::wstring& script_url, const std::string& url,
                                           const UrlTarget& target) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (!script_url.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url.c_str();
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // The script's server may be one the network named (detection through
  // DHCP or DNS): a challenge from it gets no sign-in with the user's
  // Windows credentials.
  options.fAutoLogonIfChallenged = FALSE;
  HINTERNET session = WinHttpOpen(L"Vantorell", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  WINHTTP_PROXY_INFO info{};
  const std::wstring wide_url = to_utf16(url);
  const bool answered = WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info) != FALSE;
  WinHttpCloseHandle(session);
  if (!answered) return std::nullopt;
  const std::string list = take_global_text(info.lpszProxy);
  const std::string exceptions = take_global_text(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || bypasses_proxy(exceptions, target.host)) {
    return std::string();
  }
  // A script's "PROXY a:1; DIRECT" reaches here as a list of fallbacks;
  // libcurl takes one proxy, the first.
  return proxy_for_scheme(list, target.scheme).value_or(std::string());
}

}  // namespace vantorell::win
