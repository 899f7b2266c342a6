#include "core/session/made_recordings.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vantorell::session {
namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& file) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(file, ec);
  return ec ? file : real;
}

Error not_ours(std::string_view page_path) {
  return make_error(fmt::format("upload refused: {} is not a recording made by this program", page_path));
}

}  // namespace

bool climbs_up(std::string_view path) {
  // Both separators: a Windows path may use either, and on POSIX a
  // backslash in a name is harmless to split on here.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void MadeRecordings::add(const std::string& page_path, const fs::path& file) {
  fs::path real = resolved(file);
  const std::lock_guard lock(mutex_);
  files_.insert_or_assign(page_path, std::move(real));
}

Result<fs::path> MadeRecordings::vet(std::string_view page_path) const {
  if (climbs_up(page_path)) return not_ours(page_path);
  fs::path file;
  {
    const std::lock_guard lock(mutex_);
    const auto found = files_.find(page_path);
    if (found == files_.end()) return not_ours(page_path);
    file = found->second;
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) return make_error("Recording file not found");
  if (status.type() != fs::file_type::regular) return not_ours(page_path);
  // The folders on the way may not have become links either: the file must
  // still be where it was made.
  if (resolved(file) != file) return not_ours(page_path);
  return file;
}

void MadeRecordings::moved(std::string_view page_path, const fs::path& file) {
  fs::path real = resolved(file);
  const std::lock_guard lock(mutex_);
  if (const auto found = files_.find(page_path); found != files_.end()) found->second = std::move(real);
}

void MadeRecordings::forget(std::string_view page_path) {
  const std::lock_guard lock(mutex_);
  if (const auto found = files_.find(page_path); found != files_.end()) files_.erase(found);
}

}  // namespace vantorell::session
