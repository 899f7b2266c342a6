#include "core/commands/file_commands.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <filesystem>
#include <system_error>

#include "core/base/text.hpp"
#include "core/os/os.hpp"

namespace vantorell::commands {

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes the RFC 4648 alphabet with padding and no line
  // breaks, plus a terminating NUL; it takes an int length, so go in
  // whole groups of three bytes below that limit.
  constexpr std::size_t kBlock = 3 * 1024 * 1024;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t pos = 0; pos < bytes.size(); pos += kBlock) {
    const std::size_t n = std::min(kBlock, bytes.size() - pos);
    std::string part((n + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(part.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                        static_cast<int>(n));
    out.append(part.data(), static_cast<std::size_t>(written));
  }
  return out;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Paths that begin with a separator are a Windows matter: on POSIX "/home/x"
// is the ordinary absolute form.
#ifdef _WIN32
constexpr bool kRefuseRootedPaths = true;
#else
constexpr bool kRefuseRootedPaths = false;
#endif

}  // namespace

bool is_rooted_off_drive_path(std::string_view path) {
  if (path.empty() || !is_separator(path[0])) return false;
  // "\\?\C:\..." and "\\?\C:" name a drive in the long form; every other
  // form that begins with a separator does not.
  const bool long_drive = path.size() >= 6 && is_separator(path[1]) && path[2] == '?' && is_separator(path[3]) &&
                          is_drive_letter(path[4]) && path[5] == ':' && (path.size() == 6 || is_separator(path[6]));
  return !long_drive;
}

namespace {

std::string_view last_part(std::string_view path) {
#ifdef _WIN32
  const auto slash = path.find_last_of("/\\");
#else
  const auto slash = path.find_last_of('/');
#endif
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_attachment_path(std::string_view path) {
  const std::string_view name = last_part(path);
  const auto dot = name.find_last_of('.');
  const std::string extension = lower_ascii(dot == std::string_view::npos ? name : name.substr(dot + 1));
  return std::find(std::begin(kAttachmentExtensions), std::end(kAttachmentExtensions), extension) !=
         std::end(kAttachmentExtensions);
}

std::string not_an_attachment_text(std::string_view path) {
  std::string kinds;
  for (std::string_view extension : kAttachmentExtensions) {
    kinds += kinds.empty() ? "." : ", .";
    kinds += extension;
  }
  return fmt::format("read {}: not a kind of file the window attaches ({})", path, kinds);
}

Result<std::string> read_file_bytes(const std::string& path, std::uint64_t max_bytes) {
  // Refused before anything is opened: opening such a path may already
  // reach another host or a device.
  if (kRefuseRootedPaths && is_rooted_off_drive_path(path)) {
    return Error{fmt::format("read {}: this form of path is not read; give a path on a drive, such as C:\\folder\\file",
                             path)};
  }
  auto bytes = os::read_file(os::path_from_utf8(path), max_bytes);
  if (!bytes) return Error{fmt::format("read {}: {}", path, bytes.error().text)};
  const auto& data = bytes.value();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Status open_log_dir(framework::App& app) { return open_log_folder(app, app.logger().folder()); }

Status open_log_folder(framework::App& app, const log::LogFolder& folder) {
  std::error_code ec;
  const auto status = std::filesystem::status(folder.path, ec);
  const bool is_folder = !ec && status.type() == std::filesystem::file_type::directory;
  // The folder may never have been made (a read-only data folder) or may
  // have been removed since start-up: open nothing then, and say why.
  if (!is_folder && folder.create_error) return Error{os::error_text(folder.create_error)};
  if (!ec && status.type() == std::filesystem::file_type::not_found) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return Error{os::error_text(ec)};
  return app.open_with_default_handler(os::path_to_utf8(folder.path));
}

}  // namespace vantorell::commands
