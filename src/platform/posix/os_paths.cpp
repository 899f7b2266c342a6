// Per-user and program folders, and the executable search path, on POSIX
// systems.
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/os/os.hpp"

namespace vantorell::os {
namespace fs = std::filesystem;

namespace {

// $HOME when it is absolute, else the home folder of the password database.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  const long hinted = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(hinted > 0 ? static_cast<std::size_t>(hinted) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

bool is_executable_file(const fs::path& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

// POSIX names are bytes: text and path carry the same ones.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& path) { return path.native(); }

std::string error_text(const std::error_code& error) { return error.message(); }

std::optional<fs::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> user_cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
}

bool is_memory_backed(const fs::path& folder) {
#ifdef __linux__
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
#else
  (void)folder;
  return false;
#endif
}

std::optional<fs::path> temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (!ec && !dir.empty()) return dir;
  // temp_directory_path refuses a folder that does not exist (yet), but its
  // users create what they put there. The variables are the ones it reads.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    fs::path named(value);
    if (named.is_absolute()) return named;
    break;
  }
  return std::nullopt;
}

std::optional<fs::path> private_temp_dir(std::string_view name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return fs::path(runtime) / name;
  }
  // The shared temporary folder: the user id in the name keeps users apart,
  // and make_private_dir refuses a folder of that name made by anyone else.
  auto temp = temp_dir();
  if (!temp) return std::nullopt;
  return *temp / (std::string(name) + "-" + std::to_string(::geteuid()));
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return std::nullopt;
  return self.parent_path();
}

std::optional<fs::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(fs::path(name))) return fs::path(name);
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  const std::string search = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    const std::size_t end = std::min(search.find(':', start), search.size());
    const std::string_view folder(search.data() + start, end - start);
    // An empty or relative entry names a folder relative to wherever the
    // program happened to be started: only absolute folders are searched.
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vantorell::os
