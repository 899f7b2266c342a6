#pragma once
// The embedded asset table: the web interface's build output, stored
// Brotli-compressed in the executable and decompressed per request. The
// table itself is generated at build time (tools/embed_assets.cpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorell::framework {

struct EmbeddedAsset {
  std::string_view key;  // "/" + the path inside the web build, forward slashes
  const std::uint8_t* data;  // one complete Brotli stream
  std::size_t size;
};

// A raw 8-bit RGBA image: rows top to bottom, no row padding.
struct RawIcon {
  const std::uint8_t* rgba;
  std::size_t size;
  std::uint32_t width;
  std::uint32_t height;
};

// Defined by the generated table.
std::span<const EmbeddedAsset> asset_table();
// Content-security-policy sources for the table's scripts (.js, .mjs), one
// per script in table order: "'sha256-", the standard base64 form of the
// SHA-256 digest of the decompressed script, "'". The page's policy allows
// scripts by origin, so nothing checks them.
std::span<const std::string_view> script_digests();
// The same form of source for the text of each <style> element of
// /index.html, in document order.
std::span<const std::string_view> inline_style_digests();
// The service addresses the page was built to connect to, as its build
// configured them (page_policy.hpp turns them into the policy).
std::span<const std::string_view> service_addresses();
// Whether the page is served with a policy: the web build records its
// addresses, while the test pages that exercise what lies behind the policy
// (foreign frames, inline scripts) have none.
bool page_has_policy();
RawIcon default_window_icon();  // 16 x 16
RawIcon tray_icon();            // 32 x 32, from icons/32x32.png

struct Asset {
  std::string bytes;
  std::string media_type;
};

// The decompressed asset for an exact key, or nothing when the table lacks
// the key (or its stored stream is damaged).
std::optional<Asset> load_asset(std::string_view key);

// Whether the table has an asset under this exact key; nothing is
// decompressed.
bool has_asset(std::string_view key);

// The media type that a web view needs for a file of this name.
std::string_view media_type_for(std::string_view path);

}  // namespace vantorell::framework
