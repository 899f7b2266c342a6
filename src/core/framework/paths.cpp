/*
 * Composes the log folder under the user's data folder; when that is unknown, the result is empty,
 * not a relative path.
 */
#include "core/framework/paths.hpp"

#include <string>

#include "core/framework/context.hpp"
#include "core/os/os.hpp"

namespace vantorell::framework {
namespace fs = std::filesystem;

std::optional<fs::path> user_data_dir() { return os::user_data_dir(); }

std::optional<fs::path> default_app_log_dir() {
  auto data = user_data_dir();
  if (!data) return std::nullopt;
  return *data / os::path_from_utf8(kIdentifier) / "logs";
}

}  // namespace vantorell::framework
