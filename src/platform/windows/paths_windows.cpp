// The framework's per-user folders on Windows: the local application data
// folder stands where the XDG data folder stands on Linux.
#include <string>

#include "core/framework/context.hpp"
#include "core/framework/paths.hpp"
#include "core/os/os.hpp"

namespace vantorell::framework {

std::optional<std::filesystem::path> user_data_dir() { return os::user_data_dir(); }

std::optional<std::filesystem::path> default_app_log_dir() {
  auto data = user_data_dir();
  if (!data) return std::nullopt;
  return *data / std::string(kIdentifier) / "logs";
}

}  // namespace vantorell::framework
