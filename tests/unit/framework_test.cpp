// The framework layer: the window's capability, the framework commands the
// page uses, the tray's decisions, and the embedded asset table.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <iterator>

#include "core/commands/file_commands.hpp"
#include "core/framework/acl.hpp"
#include "core/framework/context.hpp"
#include "core/framework/invoke.hpp"
#include "core/framework/page_policy.hpp"
#include "core/framework/tray.hpp"
#include "core/log/log.hpp"
#include "platform/fake/headless_app.hpp"

namespace {
namespace json = boost::json;
namespace fw = vantorell::framework;
using vantorell::Result;

// Sends one command through fw::invoke and returns what the callback received. The defaults are
// the program's own origin and the main window's label, so refusal tests override just one of
// them. The callback writes to a local by reference, so this suits only commands that answer
// before invoke returns.
Result<json::value> call_from(const std::shared_ptr<vantorell::fake::HeadlessApp>& app, const std::string& cmd,
                              json::value args, const std::string& origin = fw::kAppOrigin,
                              const std::string& label = fw::kMainWindowLabel) {
  // Stays empty until the callback runs, which keeps a missing answer apart from an answer that is
  // an error.
  std::optional<Result<json::value>> answer;
  // Framework commands and the synchronous program commands answer inline.
  fw::invoke(app, fw::InvokeRequest{cmd, std::move(args), label, origin},
             [&](Result<json::value> r) { answer.emplace(std::move(r)); });
  // EXPECT rather than ASSERT, because ASSERT_ macros can only be used in functions returning
  // void. The failure is recorded here and the caller still gets an Error to look at.
  EXPECT_TRUE(answer.has_value()) << cmd;
  return answer ? std::move(*answer) : Result<json::value>(vantorell::Error{"no answer"});
}

// A success gives "<ok>", so comparing it with an expected refusal fails with a readable text, and
// error() is not called on a result that holds a value.
std::string error_of(const Result<json::value>& r) { return r.ok() ? "<ok>" : r.error().text; }

// GoogleTest builds a new fixture for each test, so the window state, opened addresses, listeners
// and user presses of one test do not reach the next.
class CapabilityTest : public ::testing::Test {
 protected:
  std::shared_ptr<vantorell::fake::HeadlessApp> app = std::make_shared<vantorell::fake::HeadlessApp>();
};

TEST_F(CapabilityTest, GrantedWindowOperationsRunAndOthersAreRefused) {
  // One whole and one fractional number: JSON keeps them as different kinds, and the command has
  // to accept both.
  auto resized = call_from(app, "plugin:window|set_size", json::object{{"width", 880}, {"height", 620.5}});
  ASSERT_TRUE(resized.ok()) << error_of(resized);
  EXPECT_EQ(app->overlay->width, 880);
  EXPECT_EQ(app->overlay->height, 620.5);
  EXPECT_TRUE(call_from(app, "plugin:window|hide", json::object()).ok());
  EXPECT_FALSE(app->overlay->visible);
  EXPECT_TRUE(call_from(app, "plugin:window|start_dragging", json::object()).ok());

  // The refused names include siblings of granted ones: set_size runs while set_position does not,
  // so the grant goes by the full command name and not by the plugin's prefix.
  for (const char* refused : {"plugin:window|close", "plugin:window|set_position", "plugin:window|create",
                              "plugin:window|set_title", "plugin:opener|open_path"}) {
    EXPECT_EQ(error_of(call_from(app, refused, json::object())),
              std::string("Command ") + refused + " not allowed by ACL");
  }
  // The fake window records its calls. Exactly three entries show that the refused commands were
  // stopped before reaching the window, not merely answered with an error.
  EXPECT_EQ(app->overlay->calls, (std::vector<std::string>{"set_size", "hide", "start_dragging"}));
}

TEST_F(CapabilityTest, OnlyTheOwnOriginInTheOverlayIsGranted) {
  // The control case: the same command succeeds with the default origin and label, so the refusals
  // below come from the changed origin or label alone.
  EXPECT_EQ(call_from(app, "plugin:app|version", json::object()).value(), json::value("1.2.0"));
  // "null" is the text browsers use for an opaque origin; it must be treated like a foreign one.
  for (const char* origin : {"https://example.com", "http://127.0.0.1:5173", "null", "vantorell://evil"}) {
    EXPECT_EQ(error_of(call_from(app, "plugin:app|version", json::object(), origin)),
              "Command plugin:app|version not allowed by ACL");
    // The program's own commands are not reachable from elsewhere either.
    EXPECT_EQ(error_of(call_from(app, "read_file_bytes", json::object{{"path", "/etc/passwd"}}, origin)),
              "Command read_file_bytes not allowed by ACL");
  }
  // Here the origin is right and only the window label differs. Both have to match for a grant.
  EXPECT_EQ(error_of(call_from(app, "plugin:app|version", json::object(), fw::kAppOrigin, "other")),
            "Command plugin:app|version not allowed by ACL");
}

TEST_F(CapabilityTest, OpenerOpensWebMailAndPhoneAddressesOnly) {
  for (const char* url : {"https://example.com/privacy", "http://example.com", "mailto:a@b.c", "tel:+123"}) {
    // A press is used up by one address, so each pass of the loop needs its own.
    app->user_pressed();
    EXPECT_TRUE(call_from(app, "plugin:opener|open_url", json::object{{"url", url}}).ok()) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "/etc/passwd", "HTTPS://x"}) {
    // With a press in place, the refusal can only be about the address. The expected text
    // therefore lacks the "no click or key press" ending that a missing press adds.
    app->user_pressed();
    EXPECT_EQ(error_of(call_from(app, "plugin:opener|open_url", json::object{{"url", url}})),
              std::string("Not allowed to open url ") + url);
  }
  // Four accepted addresses from the first loop; the five refused ones added nothing.
  EXPECT_EQ(app->opened.size(), 4U);
}

// A page's script may call the opener whenever it likes; without a press
// of the user's in the window just before, it hands nothing to the system.
// Each press stands for one address.
TEST_F(CapabilityTest, OpenerNeedsAPressOfTheUsersForEachAddress) {
  const std::string leak = "https://attacker.example/?k=c2VjcmV0";
  const std::string refused = "Not allowed to open url " + leak + ": no click or key press in the window came just before";
  EXPECT_EQ(error_of(call_from(app, "plugin:opener|open_url", json::object{{"url", leak}})), refused);
  // One press, then two calls: the first address uses it up, so the second call gets the same
  // refusal as the call made before any press.
  app->user_pressed();
  EXPECT_TRUE(call_from(app, "plugin:opener|open_url", json::object{{"url", "https://example.com/terms"}}).ok());
  EXPECT_EQ(error_of(call_from(app, "plugin:opener|open_url", json::object{{"url", leak}})), refused);
  EXPECT_EQ(app->opened, (std::vector<std::string>{"https://example.com/terms"}));
}

TEST_F(CapabilityTest, ListenersAreRegisteredAndRemoved) {
  auto id = call_from(app, "plugin:event|listen", json::object{{"event", "audio-level"}});
  // Stops the test here on failure, since id.value() is read further down.
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(app->listeners().is_listened("audio-level"));
  auto second = call_from(app, "plugin:event|listen", json::object{{"event", "audio-level"}});
  // Two registrations for the same event get different ids, so each can be removed without
  // touching the other.
  EXPECT_NE(id.value(), second.value());
  EXPECT_TRUE(call_from(app, "plugin:event|unlisten", json::object{{"event", "audio-level"}, {"eventId", id.value()}}).ok());
  // The event counts as listened to until its last registration is gone: after removing the first
  // of two it still is, after the second it is not.
  EXPECT_TRUE(app->listeners().is_listened("audio-level"));
  EXPECT_TRUE(call_from(app, "plugin:event|unlisten", json::object{{"event", "audio-level"}, {"eventId", second.value()}}).ok());
  EXPECT_FALSE(app->listeners().is_listened("audio-level"));
}

TEST(Tray, MenuAndIconEvents) {
  vantorell::fake::HeadlessApp app;
  // Starts hidden and unfocused, so that both a wrong reaction to the ignored events and the right
  // one to the double click show up in the state.
  app.overlay->visible = false;
  app.overlay->focused = false;
  fw::handle_tray_menu(app, "unknown");
  // A single click and the pointer entering the icon must leave the window hidden; only the double
  // click below brings it up.
  fw::handle_tray_icon(app, {fw::TrayIconEventKind::Click});
  fw::handle_tray_icon(app, {fw::TrayIconEventKind::Enter});
  EXPECT_FALSE(app.overlay->visible);
  EXPECT_FALSE(app.exit_code.has_value());

  fw::handle_tray_icon(app, {fw::TrayIconEventKind::DoubleClick, 3});
  EXPECT_TRUE(app.overlay->visible);
  EXPECT_TRUE(app.overlay->focused);
  // The order matters: the window is shown first and then focused. The list holds just these two
  // calls, which also proves that the ignored events before them did not touch the window.
  EXPECT_EQ(app.overlay->calls, (std::vector<std::string>{"show", "set_focus"}));

  // Hides the window again, so the menu's "show" has something to change.
  ASSERT_TRUE(app.overlay->hide().ok());
  fw::handle_tray_menu(app, "show");
  EXPECT_TRUE(app.overlay->visible);
  fw::handle_tray_menu(app, "quit");
  // An empty optional never equals 0, so this one comparison checks both that an exit was
  // requested and that its code is 0.
  EXPECT_EQ(app.exit_code, 0);

  // No window: Show does nothing, Quit still quits.
  vantorell::fake::HeadlessApp bare(vantorell::fake::HeadlessApp::NoWindow{});
  fw::handle_tray_menu(bare, "show");
  EXPECT_FALSE(bare.exit_code.has_value());
  fw::handle_tray_menu(bare, "quit");
  EXPECT_EQ(bare.exit_code, 0);
}

// Reads in binary mode, so the bytes compare and hash exactly as stored. A file that cannot be
// opened gives an empty string and no error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every day's file in the folder, in name order.
std::string log_files_text(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  // directory_iterator gives entries in no specified order; sorting the paths makes the joined
  // text repeatable.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& file : files) text += read_file(file);
  return text;
}

// Removes what an earlier run left, so old log lines cannot satisfy a search. The directory itself
// is not created here: the log tests rely on logging to make it, and log_files_text throws if it
// is missing.
std::filesystem::path fresh_log_dir(const std::string& name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove_all(dir);
  return dir;
}

TEST(AppLog, AMainThreadTaskThatThrowsIsLoggedAndTheNextOneRuns) {
  auto app = std::make_shared<vantorell::fake::HeadlessApp>();
  app->log_dir = fresh_log_dir("vantorell-task-log");
  bool next_ran = false;
  app->dispatch([] { throw std::runtime_error("the task broke"); });
  app->dispatch([&] { next_ran = true; });
  // Checked straight after dispatch, with no loop to turn, so it relies on the headless
  // application running tasks before dispatch returns.
  EXPECT_TRUE(next_ran);
  // The search starts at the bracket that closes the varying prefix and ends with the line break,
  // so the message must be the whole rest of its line.
  EXPECT_NE(log_files_text(*app->log_dir).find("] [app] main-thread task failed: the task broke\n"),
            std::string::npos);
  // Exactly one event for one failure; the ASSERT also keeps the index 0 below within range.
  ASSERT_EQ(app->count("debug-log"), 1U);
  EXPECT_NE(app->payloads("debug-log")[0].as_string().find("[app] main-thread task failed: the task broke"),
            std::string_view::npos);
}

TEST(AppLog, ASharedLoggerOutlivesItsApplication) {
  // Kept in a local of its own, because app->log_dir is gone once the application is.
  const auto dir = fresh_log_dir("vantorell-late-log");
  auto app = std::make_shared<vantorell::fake::HeadlessApp>();
  app->log_dir = dir;
  const vantorell::log::LoggerPtr logger = app->shared_logger();
  logger->write("[test] while it lives", vantorell::log::Console::Plain);
  // A weak pointer watches the application without keeping it alive. If the logger held a strong
  // share, expired() would be false after the reset below.
  const std::weak_ptr<vantorell::fake::HeadlessApp> gone = app;
  app.reset();
  ASSERT_TRUE(gone.expired()) << "the logger's share keeps the application alive";
  // A late answer or task still logs: to the console and the same file.
  logger->write("[test] after it ended", vantorell::log::Console::Plain);
  const std::string text = log_files_text(dir);
  EXPECT_NE(text.find("] [test] while it lives\n"), std::string::npos);
  EXPECT_NE(text.find("] [test] after it ended\n"), std::string::npos);
}

TEST(AssetTable, EveryAssetDecompressesToItsFile) {
  const std::filesystem::path dist = VANTORELL_DIST_DIR;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    // The service address list lies in the build directory but is not an asset, so it is left out
    // of the count.
    if (entry.is_regular_file() && entry.path().filename() != ".service-addresses") ++files;
  }
  const auto table = fw::asset_table();
  // The loop below only walks the table, so it could not notice a file that was never embedded.
  // The equal count covers that direction.
  ASSERT_EQ(table.size(), files);
  for (const auto& asset : table) {
    auto loaded = fw::load_asset(asset.key);
    ASSERT_TRUE(loaded) << asset.key;
    // substr(1) drops the key's leading slash: "/index.html" is read from dist/index.html. With
    // the slash kept, the path operator would take the right side as absolute and discard dist on
    // POSIX.
    EXPECT_EQ(loaded->bytes, read_file(dist / std::string(asset.key.substr(1)))) << asset.key;
    // application/octet-stream is the type given for an unknown extension. A new kind of file in
    // the build fails here until media_type_for knows it.
    EXPECT_NE(loaded->media_type, "application/octet-stream") << asset.key;
  }
  // Keys match exactly: the leading slash is required, and ".." is not resolved even where the
  // result would name an existing asset.
  ASSERT_TRUE(fw::load_asset("/index.html"));
  EXPECT_FALSE(fw::load_asset("index.html"));
  EXPECT_FALSE(fw::load_asset("/missing.js"));
  EXPECT_FALSE(fw::load_asset("/assets/../index.html"));
}

TEST(AssetTable, ThePageNamesOnlyKeysOfTheTable) {
  const auto page = fw::load_asset("/index.html");
  ASSERT_TRUE(page);
  std::size_t found = 0;
  for (const char* attr : {"src=\"", "href=\""}) {
    // Collects each quoted value that follows the attribute. For src="/a.js" found at 10, start is
    // 15 and the closing quote is at 20, so substr takes 5 characters, "/a.js".
    for (auto pos = page->bytes.find(attr); pos != std::string::npos; pos = page->bytes.find(attr, pos + 1)) {
      const auto start = pos + std::string_view(attr).size();
      const std::string path = page->bytes.substr(start, page->bytes.find('"', start) - start);
      // Each src and href must be a table key as written, so a relative path or an address on
      // another host fails as well.
      EXPECT_TRUE(fw::load_asset(path)) << path;
      ++found;
    }
  }
  EXPECT_GE(found, 2U);  // the main script and the stylesheet
}

// The extension includes its dot and is compared with its case.
bool is_script(const std::filesystem::path& p) { return p.extension() == ".js" || p.extension() == ".mjs"; }

// The policy source of a script, computed apart from the generator: OpenSSL's
// one-shot SHA-256 and the program's own base64 encoder.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The length is given explicitly because a raw digest may contain zero bytes, which would cut
  // short a view built from a plain character pointer.
  const std::string_view raw(reinterpret_cast<const char*>(digest), sizeof digest);
  return "'sha256-" + vantorell::commands::base64_encode(raw) + "'";
}

TEST(AssetTable, CarriesTheDigestOfEveryScriptInTableOrder) {
  // Tests the helper against a known digest first, since its results serve as the expected values
  // below.
  ASSERT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::filesystem::path dist = VANTORELL_DIST_DIR;
  std::size_t scripts_in_build = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file() && is_script(entry.path())) ++scripts_in_build;
  }
  // Built by walking the table, not the directory, because the digests are compared index by index
  // and must follow the table's order.
  std::vector<std::string> expected;
  for (const auto& asset : fw::asset_table()) {
    const std::filesystem::path file = dist / std::string(asset.key.substr(1));
    if (is_script(file)) expected.push_back(sha256_source(read_file(file)));
  }
  // Ties the two walks together: a script that is in the build but missing from the table makes
  // the counts differ.
  ASSERT_EQ(expected.size(), scripts_in_build);

  const auto ctx = fw::build_app_context();
  ASSERT_EQ(ctx.script_digests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ctx.script_digests[i], expected[i]) << i;
    // 8 characters for 'sha256- with its opening quote, 44 for the base64 of 32 bytes with
    // padding, and 1 for the closing quote: 53.
    EXPECT_EQ(ctx.script_digests[i].size(), 53U) << i;
  }
}

// One row of the policy test: two inputs and the two directive values that depend on them. The
// other directives are the same for all rows and are written out in the loop.
struct PolicyCase {
  const char* name;
  std::vector<std::string_view> addresses;
  std::vector<std::string_view> style_digests;
  const char* style_src;
  const char* connect_src;
};

TEST(PagePolicy, IsBuiltFromTheServiceOriginsAndTheInlineStyleDigests) {
  // An address is reduced to scheme, host and port, and repeats are dropped: the first row's three
  // addresses give two origins, with "/ws" removed. In the second row the host API.example.com
  // comes out in lower case, while the explicit :443 stays. A semicolon in an address would end
  // the connect-src directive, so such an address is dropped whole.
  const std::vector<PolicyCase> cases = {
      {"the local reference service",
       {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/ws", "http://127.0.0.1:8787"},
       {"'sha256-AAAA'"},
       "'self' 'sha256-AAAA'",
       "http://127.0.0.1:8787 ws://127.0.0.1:8787"},
      {"a hosted service: paths and queries are covered by the origin, case and default ports as written",
       {"https://API.example.com/v1", "wss://api.example.com/ws?x=1", "https://auth.example.com:443"},
       {"'sha256-AAAA'", "'sha256-BBBB'"},
       "'self' 'sha256-AAAA' 'sha256-BBBB'",
       "https://api.example.com wss://api.example.com https://auth.example.com:443"},
      {"an IPv6 loopback service", {"http://[::1]:8787", "ws://[::1]:8787/ws"}, {}, "'self'",
       "http://[::1]:8787 ws://[::1]:8787"},
      {"addresses with no origin, or one that would break the header, are left out",
       {"", "not a url", "file:///etc/passwd", "http://a;script-src:*", "http://a'b", "https://ok.example.com"},
       {},
       "'self'",
       "https://ok.example.com"},
      {"no address at all connects nowhere", {}, {}, "'self'", "'none'"},
  };
  for (const auto& c : cases) {
    // Compares the complete header value, so the order of directives and their separators are
    // fixed too. A new directive has to be added here and in the test of the built page's policy.
    EXPECT_EQ(fw::content_security_policy(c.addresses, c.style_digests),
              std::string("default-src 'none'; script-src 'self'; style-src ") + c.style_src +
                  "; img-src 'self' data:; worker-src 'self'; connect-src " + c.connect_src +
                  "; base-uri 'none'; form-action 'none'")
        << c.name;
  }
}

TEST(PagePolicy, TheTableCarriesThePolicyOfItsOwnBuild) {
  const std::filesystem::path dist = VANTORELL_DIST_DIR;
  // The fixture's shell has one inline style element; its digest is that of
  // the element's text exactly as the file has it.
  const std::string page = read_file(dist / "index.html");
  // Skips the 7 characters of the opening tag. The digest covers only the text between the tags,
  // white space included, as a browser computes it for an inline style.
  const auto open = page.find("<style>") + 7;
  const std::string style_text = page.substr(open, page.find("</style>") - open);
  // Confirms that the slice really is the fixture's style text before its digest is used in the
  // expected policy.
  ASSERT_NE(style_text.find("height: 100%"), std::string::npos);
  ASSERT_TRUE(fw::page_has_policy());
  EXPECT_EQ(fw::page_policy(),
            "default-src 'none'; script-src 'self'; style-src 'self' " + sha256_source(style_text) +
                "; img-src 'self' data:; worker-src 'self'; connect-src http://127.0.0.1:8787 "
                "ws://127.0.0.1:8787; base-uri 'none'; form-action 'none'");

  // Documents carry it, other assets nothing; the build's address list is
  // not an asset of the page.
  EXPECT_EQ(fw::policy_for_media_type(fw::load_asset("/index.html")->media_type), fw::page_policy());
  for (const char* type : {"text/javascript", "text/css", "image/png", "text/plain"}) {
    EXPECT_EQ(fw::policy_for_media_type(type), "") << type;
  }
  EXPECT_FALSE(fw::has_asset("/.service-addresses"));
}

TEST(AssetTable, MediaTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},         {"/assets/index-x.js", "text/javascript"},
      {"/assets/w.min-y.mjs", "text/javascript"}, {"/assets/index-z.css", "text/css"},
      {"/assets/logo-q.png", "image/png"},  {"/vite.svg", "image/svg+xml"},
      {"/noext", "application/octet-stream"},
  };
  // Browsers refuse module scripts without a JavaScript media type, so .mjs must map to the same
  // type as .js. A path with no extension gets the fallback.
  for (const auto& [path, type] : cases) EXPECT_EQ(fw::media_type_for(path), type) << path;
}

TEST(AppContext, IdentityAndIcons) {
  const auto ctx = fw::build_app_context();
  EXPECT_EQ(ctx.product_name, "Vantorell");
  EXPECT_EQ(ctx.version, "1.2.0");
  EXPECT_EQ(ctx.identifier, "com.keltra.vantorell");
  EXPECT_EQ(ctx.window_icon.width, 16U);
  // The sizes fit square icons at four bytes a pixel: 16 x 16 x 4 = 1024, and 32 x 32 x 4 = 4096
  // for the tray.
  EXPECT_EQ(ctx.window_icon.size, 1024U);
  EXPECT_EQ(ctx.tray_icon.width, 32U);
  EXPECT_EQ(ctx.tray_icon.size, 4096U);
  EXPECT_EQ(ctx.overlay.label, "overlay");
  EXPECT_EQ(ctx.overlay.width, 400);
  EXPECT_EQ(ctx.overlay.height, 620);
}

}  // namespace
