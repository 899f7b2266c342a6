// The user's proxy settings as Windows writes them, read for libcurl: which
// proxy a list names for a scheme, and which hosts go around it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/windows/os_http_route.hpp"

namespace vantorell::win {
namespace {

// Both separators between entries are covered, the semicolon and the space, and a scheme name in
// the list matches in any letter case.
TEST(HttpRoute, TheListNamesAProxyPerScheme) {
  struct Case {
    const char* list;
    const char* scheme;
    std::optional<std::string> proxy;
  };
  // An entry with no scheme serves a scheme that has no entry of its own: "ftp=f:21;c:3" gives c:3
  // for https. An https entry left blank means no proxy, and the http entry beside it is not
  // borrowed. A socks entry stands in for https as a socks4 URL.
  for (const Case& c : {Case{"127.0.0.1:3128", "https", "http://127.0.0.1:3128"},
                        Case{"http://proxy.corp:8080", "http", "http://proxy.corp:8080"},
                        Case{"http=a:1;https=b:2", "https", "http://b:2"},
                        Case{"HTTP=a:1 https=b:2", "http", "http://a:1"},
                        Case{"ftp=f:21;c:3", "https", "http://c:3"},
                        Case{"socks=s:1080", "https", "socks4://s:1080"},
                        Case{"https=;http=a:1", "https", std::nullopt},
                        Case{"ftp=f:21", "http", std::nullopt},
                        Case{"", "http", std::nullopt}}) {
    EXPECT_EQ(proxy_for_scheme(c.list, c.scheme), c.proxy) << c.list << " for " << c.scheme;
  }
}

TEST(HttpRoute, ExceptionsAndTheMachineItselfGoAround) {
  struct Case {
    const char* exceptions;
    const char* host;
    bool bypassed;
  };
  for (const Case& c : {Case{"", "api.example.com", false},
                        Case{"*.example.com", "api.example.com", true},
                        Case{"*.example.com", "example.org", false},
                        Case{"intranet;<local>", "fileserver", true},
                        Case{"<local>", "api.example.com", false},
                        Case{"API.Example.com:443", "api.example.com", true},
                        Case{"https://10.*", "10.1.2.3", true},
                        Case{"", "localhost", true},
                        Case{"", "127.0.0.1", true},
                        Case{"", "::1", true},
                        Case{"<-loopback>", "127.0.0.1", false},
                        Case{"<-loopback>;*.corp", "x.corp", true}}) {
    EXPECT_EQ(bypasses_proxy(c.exceptions, c.host), c.bypassed) << c.exceptions << " / " << c.host;
  }
}

TEST(HttpRoute, TheTargetOfAUrl) {
  // Scheme and host come back in lower case, without the user, port or path.
  const auto plain = url_target("HTTPS://User@API.Example.com:8443/api?x=1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheme, "https");
  EXPECT_EQ(plain->host, "api.example.com");
  // The brackets of an IPv6 host are dropped, which is the form bypasses_proxy is given above.
  const auto v6 = url_target("http://[::1]:8787/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  // A text without a scheme, or a URL without a host, yields no target.
  EXPECT_FALSE(url_target("no scheme"));
  EXPECT_FALSE(url_target("http:///path"));
}

}  // namespace
}  // namespace vantorell::win
