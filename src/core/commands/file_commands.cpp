#include "core/commands/file_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/log/log.hpp"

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

std::string os_error_text(int err) { return std::system_category().message(err); }

// Plain read(2) rather than a stream: a read that fails part-way (EIO from a
// dropped network mount, EISDIR for a folder) must come back as an error
// text, and a file stream throws from its buffer or ends quietly instead.
Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return Error{os_error_text(error)};
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

Result<std::string> read_file_bytes(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return Error{fmt::format("read {}: {}", path, bytes.error().text)};
  return base64_encode(bytes.value());
}

Status open_log_dir(framework::App& app) {
  const std::filesystem::path& dir = log::log_dir(app);
  // The folder may have been removed since start-up: open nothing then.
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (!ec && status.type() == std::filesystem::file_type::not_found) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return Error{ec.message()};
  return app.open_with_default_handler(dir.string());
}

}  // namespace vantorell::commands
