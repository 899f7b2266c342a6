#pragma once
// How the system's own settings say an HTTP client reaches an address: the
// proxy the user configured for the machine's programs, and how strictly a
// server certificate's revocation is checked.
#include <optional>
#include <string>

namespace vantorell::os {

struct HttpRoute {
  // The proxy for the request ("http://host:port", "socks4://host:port"), or
  // the empty string to connect directly. Nothing when the system keeps no
  // such setting: the client then keeps its own defaults (on POSIX systems,
  // the proxy variables of the environment).
  std::optional<std::string> proxy;
  // Revocation is checked, but a certificate whose revocation servers cannot
  // be reached is accepted, as the system's own browser accepts it.
  bool revocation_best_effort = false;
};

// Never fails: settings that cannot be read leave the client's defaults.
HttpRoute http_route_for(const std::string& url);

}  // namespace vantorell::os
