// The WebView2 host's decisions that need no web view: window geometry per
// monitor scale, asset requests under the application's origin, which page
// messages count, the relayed call texts, and the loader's report when no
// WebView2 runtime is installed (as under Wine).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/framework/assets.hpp"
#include "core/framework/context.hpp"
#include "core/framework/navigation.hpp"
#include "platform/windows/webview/host_rules.hpp"
#include "platform/windows/webview/webview2_loader.hpp"

namespace vantorell::win {
namespace {

// Each of the four numbers is multiplied by dpi / 96. At 120 the factor is 1.25, so 20, 80, 400,
// 620 become 25, 100, 500, 775. A DPI of 0 must give the same rectangle as 96, not an empty one.
TEST(WebViewHostTest, OverlayGeometryScalesWithTheMonitor) {
  const auto overlay = framework::build_app_context().overlay;
  struct Case {
    unsigned dpi;
    PixelRect expected;
  };
  for (const Case& c : {Case{96, {20, 80, 400, 620}}, Case{0, {20, 80, 400, 620}}, Case{120, {25, 100, 500, 775}},
                        Case{144, {30, 120, 600, 930}}, Case{168, {35, 140, 700, 1085}},
                        Case{192, {40, 160, 800, 1240}}}) {
    EXPECT_EQ(window_rect(overlay, c.dpi), c.expected) << "dpi " << c.dpi;
  }
  // Fractional results round to the nearest pixel (125 % of 1.5 logical).
  EXPECT_EQ(to_physical(1.5, 120), 2);
}

// A key comes back only when scheme, host and port all match the origin; anything else yields
// nullopt. The host compares without regard to case, while the path is percent-decoded and loses
// its query and fragment: "/assets/index.js?v=2#top" becomes "/assets/index.js". An address with
// no path gives "/".
TEST(WebViewHostTest, OnlyRequestsOfTheAppOriginNameAssets) {
  struct Case {
    const char* uri;
    std::optional<std::string> key;
  };
  const std::string origin = kWebViewOrigin;
  for (const Case& c : {Case{"https://vantorell.localhost/index.html", "/index.html"},
                        Case{"https://VANTORELL.localhost/assets/index.js?v=2#top", "/assets/index.js"},
                        Case{"https://vantorell.localhost/assets/a%20b.png", "/assets/a b.png"},
                        Case{"https://vantorell.localhost", "/"},
                        Case{"http://vantorell.localhost/index.html", std::nullopt},
                        Case{"https://vantorell.localhost:8443/index.html", std::nullopt},
                        Case{"https://vantorell.localhost.example.com/index.html", std::nullopt},
                        Case{"vantorell://localhost/index.html", std::nullopt}}) {
    EXPECT_EQ(framework::asset_key_for(c.uri, origin), c.key) << c.uri;
  }
  // The filter the host registers catches exactly that origin's addresses.
  EXPECT_EQ(resource_filter_for(origin), "https://vantorell.localhost/*");
}

TEST(WebViewHostTest, AssetsAreServedWithTheirMediaTypeAndUnknownKeysWith404) {
  // The length is passed explicitly because construction from a plain C string would stop at the
  // NUL after 18 characters; 23 counts those, the NUL and "tail".
  const std::string script("export default {};\0tail", 23);
  const AssetReply found = asset_reply(framework::Asset{script, "text/javascript"});
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.headers, "Content-Type: text/javascript");
  EXPECT_EQ(found.body, script);  // every byte, past an embedded NUL too

  const AssetReply missing = asset_reply(std::nullopt);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_NE(missing.headers.find("Content-Type: text/plain"), std::string::npos);
}

// Binary mode keeps Windows from translating line endings, so the result can be compared byte for
// byte with a served body. A file that cannot be opened reads as an empty string, so callers have
// to check for that themselves.
std::string fixture_page_file(const std::string& name) {
  std::ifstream in(std::string(VANTORELL_FIXTURE_PAGE) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the whole path from address to key to stored asset to reply, then compares the body with
// the fixture file on disk. This shows that what load_asset returns equals the original bytes.
TEST(WebViewHostTest, TheEmbeddedPageIsServedFromTheCompressedTable) {
  struct Case {
    const char* uri;
    const char* file;
    const char* type;
  };
  for (const Case& c : {Case{"https://vantorell.localhost/index.html", "index.html", "text/html"},
                        Case{"https://vantorell.localhost/assets/page.js?v=1", "assets/page.js", "text/javascript"},
                        Case{"https://vantorell.localhost/assets/worker.mjs", "assets/worker.mjs", "text/javascript"},
                        Case{"https://vantorell.localhost/assets/logo.svg", "assets/logo.svg", "image/svg+xml"}}) {
    const auto key = framework::asset_key_for(c.uri, kWebViewOrigin);
    // Fatal, because the key is dereferenced on the next line.
    ASSERT_TRUE(key) << c.uri;
    const AssetReply reply = asset_reply(framework::load_asset(*key));
    const std::string expected = fixture_page_file(c.file);
    // An empty expectation means the fixture was not found; stopping here keeps that apart from a
    // wrong reply.
    ASSERT_FALSE(expected.empty()) << c.file;
    EXPECT_EQ(reply.status, 200) << c.uri;
    // Only the first header line is compared, so further headers may follow it. With no '\r'
    // present, find returns npos and substr keeps the whole text.
    EXPECT_EQ(reply.headers.substr(0, reply.headers.find('\r')), std::string("Content-Type: ") + c.type) << c.uri;
    EXPECT_EQ(reply.body, expected) << c.uri;
  }
  // Keys match exactly: a folder name, a shortened name and a different case all miss. This
  // differs from the host part of the address, where case is ignored.
  for (const char* unknown : {"/missing.html", "/assets", "/index.htm", "/INDEX.HTML"}) {
    EXPECT_EQ(asset_reply(framework::load_asset(unknown)).status, 404) << unknown;
  }
}

TEST(WebViewHostTest, PageMessagesCountOnlyFromTheAppOrigin) {
  const std::string origin = kWebViewOrigin;
  EXPECT_TRUE(is_app_message_source("https://vantorell.localhost/index.html", origin));
  EXPECT_TRUE(is_app_message_source("https://Vantorell.LOCALHOST/index.html?x#y", origin));
  // Covers another scheme, another port, a host that merely begins with the app's name, and
  // sources with no host at all, down to the empty string.
  for (const char* foreign : {"http://vantorell.localhost/index.html", "https://vantorell.localhost:444/",
                              "https://example.com/index.html", "https://vantorell.localhost.example.com/",
                              "about:blank", "data:text/html,<p>", ""}) {
    EXPECT_FALSE(is_app_message_source(foreign, origin)) << foreign;
  }
  // An empty origin must match nothing, rather than act as a prefix of every address.
  EXPECT_FALSE(is_app_message_source("https://vantorell.localhost/", ""));
}

TEST(WebViewHostTest, RelayedCallsAreReadAndAnsweredByTheirNumber) {
  const auto call = parse_relayed_call(R"({"id":7,"message":{"cmd":"get_version","args":{"a":[1,2]}}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  // Both sides are parsed first, so spacing and member order in the relayed text do not matter.
  EXPECT_EQ(boost::json::parse(call->message), boost::json::parse(R"({"cmd":"get_version","args":{"a":[1,2]}})"));
  // JavaScript numbers arrive as doubles when they carry a fraction part.
  EXPECT_EQ(parse_relayed_call(R"({"id":3.0,"message":{}})")->id, 3);

  // The id has to be a whole number, so 1.5 fails although 3.0 passes as 3, and "1" fails as a
  // string. The message has to be an object; a missing member, a non-object root or unparsable
  // text gives no call.
  for (const char* bad : {R"({"id":1.5,"message":{}})", R"({"id":"1","message":{}})", R"({"message":{}})",
                          R"({"id":1})", R"({"id":1,"message":"get_version"})", "[1]", "not json", ""}) {
    EXPECT_FALSE(parse_relayed_call(bad)) << bad;
  }

  // The reply travels as a JSON string inside the answer, not as a nested object, so its own
  // escapes are escaped again: \" in the reply becomes \\\" in the answer.
  const std::string reply = R"({"ok":false,"error":"quote \" and line\nbreak"})";
  EXPECT_EQ(boost::json::parse(relayed_answer(7, reply)), boost::json::parse(
                                                              R"({"id":7,"reply":"{\"ok\":false,\"error\":\"quote \\\" and line\\nbreak\"}"})"));
}

TEST(WebViewHostTest, TheLoaderNamesTheMissingRuntime) {
  // The build puts WebView2Loader.dll beside this test program; Wine has no
  // WebView2 runtime for it to find.
  auto loader = WebView2Loader::load();
  // With a runtime present, load() succeeds and there is no error text to compare.
  if (loader) GTEST_SKIP() << "a WebView2 runtime is installed here";
  EXPECT_EQ(loader.error().text, missing_runtime_text());
}

}  // namespace
}  // namespace vantorell::win
