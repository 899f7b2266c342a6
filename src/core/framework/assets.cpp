/*
 * Looks up embedded assets by exact key and turns them into plain bytes with a media type. A load
 * scans the table for the first match, decompresses its whole Brotli stream into a string and
 * derives the type from the key's extension. Nothing is cached here, so each load repeats that
 * work. A missing key and a damaged stream both give an empty optional.
 */
#include "core/framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vantorell::framework {
namespace {

std::optional<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The decoder has all the input from the start, so only a full buffer needs another pass. A
  // request for more input means a truncated stream and ends the loop.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is the room left over: with 1,000 of 65,536 bytes unused, 64,536 are appended.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that stops short or carries trailing bytes is damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string_view media_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  }};
  // Cutting at the last slash first keeps a dot in a directory name from counting: "/v1.2/readme"
  // has no extension and gets the default type. "app.js.map" matches on ".map" alone, and the
  // comparison is case-sensitive.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

// Skips entries with null data, as load_asset does, but a damaged stream still counts as present.
bool has_asset(std::string_view key) {
  const auto table = asset_table();
  return std::any_of(table.begin(), table.end(),
                     [&](const EmbeddedAsset& a) { return a.data != nullptr && a.key == key; });
}

std::optional<Asset> load_asset(std::string_view key) {
  const auto table = asset_table();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const EmbeddedAsset& a) { return a.data != nullptr && a.key == key; });
  if (it == table.end()) return std::nullopt;
  auto bytes = brotli_decompress(it->data, it->size);
  if (!bytes) return std::nullopt;
  return Asset{std::move(*bytes), std::string(media_type_for(key))};
}

}  // namespace vantorell::framework
