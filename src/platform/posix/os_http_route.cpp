#include "core/os/http_route.hpp"

namespace vantorell::os {

// Desktop Linux keeps no proxy setting that every program reads; libcurl
// takes the environment's (http_proxy, https_proxy, no_proxy) by itself.
HttpRoute http_route_for(const std::string& /*url*/) { return {}; }

}  // namespace vantorell::os
