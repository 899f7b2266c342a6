// The Windows build hosts no web view yet, so it embeds no page: the asset
// table is empty and every lookup finds nothing.
#include "core/framework/assets.hpp"

namespace vantorell::framework {

std::span<const EmbeddedAsset> asset_table() { return {}; }
std::span<const std::string_view> script_digests() { return {}; }
RawIcon default_window_icon() { return {nullptr, 0, 0, 0}; }
RawIcon tray_icon() { return {nullptr, 0, 0, 0}; }
std::optional<Asset> load_asset(std::string_view /*key*/) { return std::nullopt; }

}  // namespace vantorell::framework
