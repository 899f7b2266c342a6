#include "core/session/made_recordings.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>

#include "core/audio/recorder.hpp"
#include "core/os/os.hpp"

namespace vantorell::session {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

fs::path resolved(const fs::path& file) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(file, ec);
  return ec ? file : real;
}

Error not_ours(std::string_view page_path) {
  return make_error(fmt::format("upload refused: {} is not a recording made by this program", page_path));
}

// The list holds no more than a user's recordings of a week or so; a file
// far larger is not the program's own and is not read.
constexpr std::uint64_t kMaxListBytes = 1024 * 1024;

constexpr std::string_view kListKey = "recordings";
constexpr std::string_view kPageKey = "page";
constexpr std::string_view kFileKey = "file";

// Whether a recording named in the list file is still one the program
// made: a plain file, reached without links, named as the program names
// them, directly in one of its recording folders (`folders`, resolved).
bool still_ours(const fs::path& file, const std::vector<fs::path>& folders) {
  if (!file.is_absolute() || !audio::is_recording_name(os::path_to_utf8(file.filename()))) return false;
  if (std::find(folders.begin(), folders.end(), file.parent_path()) == folders.end()) return false;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular || ec) return false;
  return resolved(file) == file;
}

// The entries of a list file, as page path and file; nothing of a file that
// cannot be read or is no such list.
std::vector<std::pair<std::string, fs::path>> read_list(const fs::path& list_file) {
  std::vector<std::pair<std::string, fs::path>> entries;
  auto bytes = os::read_file(list_file, kMaxListBytes);
  if (!bytes) return entries;
  json::parse_options options;
  // Paths on POSIX are bytes; the list keeps them as they are.
  options.allow_invalid_utf8 = true;
  std::error_code ec;
  const json::value list = json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size()), ec, {}, options);
  const json::object* top = ec ? nullptr : list.if_object();
  const json::value* items = top != nullptr ? top->if_contains(kListKey) : nullptr;
  if (items == nullptr || !items->is_array()) return entries;
  for (const json::value& item : items->get_array()) {
    const json::object* entry = item.if_object();
    const json::value* page = entry != nullptr ? entry->if_contains(kPageKey) : nullptr;
    const json::value* file = entry != nullptr ? entry->if_contains(kFileKey) : nullptr;
    if (page == nullptr || file == nullptr || !page->is_string() || !file->is_string()) continue;
    entries.emplace_back(std::string(page->get_string()), os::path_from_utf8(file->get_string()));
  }
  return entries;
}

// A fresh name beside `list_file` for the next version of it: two copies of
// the program writing at once never write into one file.
fs::path next_version_name(const fs::path& list_file) {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex random_mutex;
  std::uint64_t tag = 0;
  {
    const std::lock_guard lock(random_mutex);
    tag = random();
  }
  fs::path next = list_file;
  next += os::path_from_utf8(fmt::format(".{:016x}.new", tag));
  return next;
}

// Writes `text` to `list_file` whole or not at all: into a new private
// file beside it, then renamed over it. A failure leaves the old list.
void replace_list(const fs::path& list_file, const std::string& text) {
  // The program's own data folder, private like the rest of what it keeps.
  if (!os::make_private_dir(list_file.parent_path())) return;
  std::error_code ec;
  const fs::path next = next_version_name(list_file);
  std::FILE* out = os::create_private_file(next);
  if (out == nullptr) return;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const bool closed = std::fclose(out) == 0;
  if (written && closed) fs::rename(next, list_file, ec);
  if (!written || !closed || ec) fs::remove(next, ec);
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
  save_locked();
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
  save_locked();
}

void MadeRecordings::forget(std::string_view page_path) {
  const std::lock_guard lock(mutex_);
  if (const auto found = files_.find(page_path); found != files_.end()) files_.erase(found);
  save_locked();
}

bool MadeRecordings::begin_upload(std::string_view page_path) {
  const std::lock_guard lock(mutex_);
  return uploading_.emplace(page_path).second;
}

void MadeRecordings::end_upload(std::string_view page_path) {
  const std::lock_guard lock(mutex_);
  if (const auto found = uploading_.find(page_path); found != uploading_.end()) uploading_.erase(found);
}

std::vector<fs::path> MadeRecordings::persist_in(const fs::path& list_file, const std::vector<fs::path>& folders) {
  std::vector<fs::path> real_folders;
  for (const auto& folder : folders) real_folders.push_back(resolved(folder));
  std::vector<fs::path> taken_in;
  const std::lock_guard lock(mutex_);
  for (auto& [page_path, file] : read_list(list_file)) {
    if (climbs_up(page_path) || files_.contains(page_path) || !still_ours(file, real_folders)) continue;
    taken_in.push_back(file);
    files_.emplace(std::move(page_path), std::move(file));
  }
  list_file_ = list_file;
  save_locked();
  return taken_in;
}

void MadeRecordings::save_locked() const {
  if (!list_file_) return;
  json::array items;
  for (const auto& [page_path, file] : files_) {
    items.push_back(json::object{{kPageKey, page_path}, {kFileKey, os::path_to_utf8(file)}});
  }
  replace_list(*list_file_, json::serialize(json::object{{kListKey, std::move(items)}}));
}

}  // namespace vantorell::session
