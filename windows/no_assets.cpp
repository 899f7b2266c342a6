// The Windows build does not yet compile the asset table (it needs Brotli for
// mingw-w64), so it embeds no page: every lookup finds nothing and the web
// view's requests are answered with 404.
#include "core/framework/assets.hpp"

namespace vantorell::framework {

std::span<const EmbeddedAsset> asset_table() { return {}; }
std::span<const std::string_view> script_digests() { return {}; }
RawIcon default_window_icon() { return {nullptr, 0, 0, 0}; }
RawIcon tray_icon() { return {nullptr, 0, 0, 0}; }
std::optional<Asset> load_asset(std::string_view /*key*/) { return std::nullopt; }

}  // namespace vantorell::framework
