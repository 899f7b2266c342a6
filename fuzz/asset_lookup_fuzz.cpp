// The asset table is looked up by the path that the web view asks for, and
// a page (or anything it loads) can ask for any path. A lookup must find
// exactly the table's keys, byte for byte, and answer every other path with
// nothing, without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/framework/assets.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool is_table_key(std::string_view key) {
  for (const auto& asset : vantorell::framework::asset_table()) {
    if (asset.key == key) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  const std::string_view type = vantorell::framework::media_type_for(key);
  require(!type.empty());
  require(type == vantorell::framework::media_type_for(key));

  const auto asset = vantorell::framework::load_asset(key);
  require(asset.has_value() == is_table_key(key));
  if (asset) require(asset->media_type == type);
  return 0;
}
